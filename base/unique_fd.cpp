#include "base/unique_fd.h"

namespace kesh_e2e {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    // On Linux the descriptor is gone even when close reports EINTR: never retry.
    if (old >= 0 && old != fd)
        close_descriptor(old);
}

}  // namespace kesh_e2e
