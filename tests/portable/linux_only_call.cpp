// A call that only Linux (and a few others) has, for the audit of the
// portable build's calls to find.
#include <fcntl.h>
#include <unistd.h>

int make_pipe_the_linux_way(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }
