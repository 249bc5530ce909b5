// Where the system has event descriptors, one descriptor is the beacon.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "runner/signal_port.h"

namespace kesh_e2e {

Beacon::Beacon() {
    read_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!read_)
        throw std::system_error(errno, std::generic_category(), "cannot create an event descriptor");
}

// Nothing ever reads a beacon, so one write keeps it readable for good.
void Beacon::raise() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(read_.get(), &one, sizeof one);
}

}  // namespace kesh_e2e
