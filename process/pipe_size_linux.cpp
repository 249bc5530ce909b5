// Pipe buffers on Linux can be made bigger.
#include "process/spawn_port.h"

#include <fcntl.h>

namespace kesh_e2e {

void enlarge_pipe(int fd) noexcept { ::fcntl(fd, F_SETPIPE_SZ, 1 << 20); }

}  // namespace kesh_e2e
