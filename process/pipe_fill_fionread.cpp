// How full a pipe is, through FIONREAD.
#include "process/spawn_port.h"

#include <sys/ioctl.h>

namespace kesh_e2e {

std::size_t bytes_buffered(int fd) noexcept {
    int buffered = 0;
    if (::ioctl(fd, FIONREAD, &buffered) != 0 || buffered < 0)
        buffered = 0;
    return static_cast<std::size_t>(buffered);
}

}  // namespace kesh_e2e
