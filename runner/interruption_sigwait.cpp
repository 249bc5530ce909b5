// Elsewhere on POSIX the watching thread waits in sigwait, which only a
// signal ends: it is released by a SIGTERM of its own, read as a request to
// leave once `released` is set.
#include <pthread.h>

#include <atomic>

#include "runner/signal_port.h"

namespace kesh_e2e {

struct SignalWaiter::State {
    sigset_t signals;
    std::atomic<bool> released{false};
};

SignalWaiter::SignalWaiter(const sigset_t& signals) : state_(new State{signals, {}}) {}

SignalWaiter::~SignalWaiter() = default;

int SignalWaiter::wait() noexcept {
    for (;;) {
        int signal = 0;
        if (sigwait(&state_->signals, &signal) != 0)
            continue;
        return state_->released.load() ? 0 : signal;
    }
}

void SignalWaiter::release(std::thread& waiting) noexcept {
    state_->released.store(true);
    pthread_kill(waiting.native_handle(), SIGTERM);
}

}  // namespace kesh_e2e
