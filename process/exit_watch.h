// Knowing when a child has ended without reaping it, as a descriptor that a
// poll loop can wait on beside the child's pipes.
#pragma once

#include <sys/types.h>

#include "base/unique_fd.h"

namespace kesh_e2e {

class ExitWatch {
public:
    // Watches the child `pid` of this process, which is not reaped yet.
    explicit ExitWatch(pid_t pid);

    // Readable once the child has ended; -1 where the system offers no such
    // descriptor, and the caller then asks the child itself now and then.
    int fd() const noexcept { return fd_.get(); }
    bool valid() const noexcept { return fd_.valid(); }
    // Stops watching, once the end has been seen.
    void reset() noexcept { fd_.reset(); }

    // Waits up to `timeout_ms` (-1: without a bound) for the child to end;
    // true once it has. Without a descriptor it returns false at once.
    bool wait(int timeout_ms) const noexcept;

private:
    UniqueFd fd_;
};

}  // namespace kesh_e2e
