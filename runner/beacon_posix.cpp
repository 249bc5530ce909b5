// A pipe is the beacon: its read end is watched, its write end raises it.
#include <unistd.h>

#include "runner/signal_port.h"

namespace kesh_e2e {

Beacon::Beacon() { make_nonblocking_pipe(read_, write_); }

// Nothing ever reads a beacon, so one write keeps it readable for good.
void Beacon::raise() noexcept {
    const char one = 1;
    [[maybe_unused]] ssize_t n = write(write_.get(), &one, 1);
}

}  // namespace kesh_e2e
