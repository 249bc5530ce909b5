// Turning every signal that would end the program by default and can be
// caught (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR and the real-time
// signals, where the system has them) into an orderly stop, so that none
// ends the suite half-way and leaves homes and tools behind. The first signal stops new cases from starting and makes
// every running tool run stop, so cases unwind and remove their scratch
// homes; a second one ends the program at once, after the last-resort
// cleanups have killed every tool and then removed every home.
//
// On Windows the console's control events stand for the signals: Ctrl-C and
// Ctrl-Break for SIGINT, closing the console, logging off and shutting down
// for SIGHUP; the statuses and messages are the same (see console_events.h).
//
// Each system takes its signals its own way: interruption_posix.cpp over the
// ports of signal_port.h, interruption_windows.cpp.
#pragma once

#include <memory>

#include "base/cancel_handle.h"

namespace kesh_e2e {

class InterruptWatch {
public:
    // Blocks the terminating signals in the calling thread and starts the
    // thread that receives them. Construct it before any other thread starts,
    // so that every thread inherits the mask. Where no thread can be started,
    // the signals are still taken, but only between steps (see cancel_handle), and
    // a second signal is not acted on at once.
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Readable from the first signal on.
    CancelHandle cancel_handle() const noexcept;
    // The first signal received, or 0.
    int signal_number() noexcept;
    // False when the watching thread could not be started. (On Windows the
    // system starts a thread for every console event, so one is always there.)
    bool watching() const noexcept;

private:
    // What each system keeps (interruption_posix.cpp, interruption_windows.cpp).
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kesh_e2e
