// Turning SIGINT and SIGTERM into an orderly stop. The first signal stops new
// cases from starting and makes every running tool run stop, so cases unwind
// and remove their scratch homes; a second one ends the program at once, after
// the last-resort cleanups.
#pragma once

#include <atomic>
#include <thread>

#include "hook/unique_fd.h"

namespace kesh_e2e {

class InterruptWatch {
public:
    // Blocks SIGINT and SIGTERM in the calling thread and starts the thread
    // that receives them. Construct it before any other thread starts, so that
    // every thread inherits the mask.
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Readable from the first signal on.
    int cancel_fd() const noexcept { return cancel_.get(); }
    // The first signal received, or 0.
    int signal_number() const noexcept { return signal_.load(); }

private:
    void watch() noexcept;

    UniqueFd signals_;
    UniqueFd stop_;
    UniqueFd cancel_;
    std::atomic<int> signal_{0};
    std::thread watcher_;
};

}  // namespace kesh_e2e
