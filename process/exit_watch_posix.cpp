/*
 * Waits for a child's end by polling the watch's descriptor against one fixed deadline, and asks
 * ended() at each wakeup.
 */
#include "process/exit_watch.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "base/eintr.h"

namespace kesh_e2e {

bool ExitWatch::wait(int timeout_ms) {
    if (!fd_)
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Rounded up, so that 0.4 ms left polls for 1 ms instead of spinning on 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd entry{fd_.get(), POLLIN, 0};
        const int ready = retry_on_eintr([&] { return ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0))); });
        if (ready > 0 && ended())
            return true;
        if (ready <= 0 && left <= 0)
            return false;
    }
}

}  // namespace kesh_e2e
