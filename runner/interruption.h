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
// for SIGHUP; the statuses and messages are the same.
#pragma once

#include <atomic>
#ifndef _WIN32
#include <thread>

#include "base/unique_fd.h"
#endif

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
#ifdef _WIN32
    // The system starts a thread for every console event, so one is always there.
    bool watching() const noexcept { return true; }
    // Acts on one console control event (CTRL_C_EVENT and the others) exactly
    // as the console's handler does, and returns what the handler returns to
    // the system. A second event ends the process, and a close, log-off or
    // shut-down event returns only when the program is about to end. The
    // handler calls it; tests call it to act out an event.
    bool take_console_event(unsigned long event) noexcept;
#else
    // False when the watching thread could not be started.
    bool watching() const noexcept { return watcher_.joinable(); }
#endif

private:
#ifndef _WIN32
    // A descriptor that becomes readable, for every poller, once raised.
    class Beacon {
    public:
        Beacon();
        int fd() const noexcept { return read_.get(); }
        void raise() noexcept;

    private:
        UniqueFd read_;
        UniqueFd write_;  // empty where one descriptor does both
    };

    void watch() noexcept;
    void take(int signal) noexcept;
    void stop_at_once() noexcept;
    int take_pending() noexcept;

    // Where the system can read signals from a descriptor, the watcher polls
    // it beside stop_; elsewhere the watcher waits in sigwait, and without a
    // watcher a handler writes each signal's number to signals_.
    UniqueFd signals_;
    UniqueFd signals_write_;
    Beacon stop_;
    Beacon cancel_;
    std::atomic<int> signal_{0};
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
#endif
    // On Windows the state lives in the process, not here: the console's
    // handler may run on its thread at any moment, even while this object is
    // being destroyed (see interruption_windows.cpp).
};


}  // namespace kesh_e2e
