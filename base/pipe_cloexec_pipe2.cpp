// A close-on-exec pipe in one step (pipe2).
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kesh_e2e {

int open_cloexec_pipe(int (&fds)[2]) noexcept { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

}  // namespace kesh_e2e
