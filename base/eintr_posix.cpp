/*
 * Polls and writes through retry_on_eintr, so an interrupting signal does not show up as a
 * failure.
 */
#include "base/eintr.h"

#include <poll.h>
#include <unistd.h>

namespace kesh_e2e {

bool is_readable(int fd) noexcept {
    if (fd < 0)
        return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = retry_on_eintr([&] { return ::poll(&entry, 1, 0); });
    // POLLHUP can come without POLLIN once a pipe's writers are gone; POLLNVAL (descriptor not
    // open) gives false.
    return ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0)
            return errno;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace kesh_e2e
