// How the terminating signals, blocked in every thread, reach the suite on
// POSIX: each part in a file of its own, and interruption_posix.cpp builds on them.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>

#include "base/unique_fd.h"

namespace kesh_e2e {

// Makes a close-on-exec pipe whose ends never block; throws on failure.
void make_nonblocking_pipe(UniqueFd& read_end, UniqueFd& write_end);

// A descriptor that becomes readable, for every poller, once raised, and
// stays so (beacon_posix.cpp).
class Beacon {
public:
    Beacon();
    int fd() const noexcept { return read_.get(); }
    void raise() noexcept;

private:
    UniqueFd read_;
    UniqueFd write_;  // empty where one descriptor does both
};

// What the watching thread waits in for the next signal
// (interruption_sigwait.cpp).
class SignalWaiter {
public:
    // `signals` are blocked in the calling thread already.
    explicit SignalWaiter(const sigset_t& signals);
    ~SignalWaiter();

    // The next signal; 0 once release has been called.
    int wait() noexcept;
    // Makes the wait of `waiting`, the thread in wait(), return 0.
    void release(std::thread& waiting) noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Where no thread could be started: the signals, taken between steps
// (interruption_self_pipe.cpp).
class PendingSignals {
public:
    explicit PendingSignals(const sigset_t& signals);
    ~PendingSignals();

    // Readable while a signal waits to be taken.
    int fd() const noexcept;
    // One signal, without waiting, or 0.
    int take() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kesh_e2e
