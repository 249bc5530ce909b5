// Signals as the suite names them, in the same words under any locale, and
// the signals that only some systems have.
#pragma once

#include <csignal>
#include <string>

namespace kesh_e2e {

// Signals that not every system has: 0 where this one lacks them.
#ifdef SIGPOLL
inline constexpr int sigpoll_or_none = SIGPOLL;
#else
inline constexpr int sigpoll_or_none = 0;
#endif
#ifdef SIGPWR
inline constexpr int sigpwr_or_none = SIGPWR;
#else
inline constexpr int sigpwr_or_none = 0;
#endif

// The real-time signals the C library leaves to programs (it keeps the first
// few for itself); empty (first > last) where the system has none.
struct SignalRange {
    int first = 1;
    int last = 0;
};
#ifdef SIGRTMIN
inline SignalRange realtime_signals() noexcept { return {SIGRTMIN, SIGRTMAX}; }
#else
inline SignalRange realtime_signals() noexcept { return {}; }
#endif

// "SIGKILL", "SIGRTMIN+3"; empty for a number the system has no name for
// (every number on Windows, where no signal ends a process).
std::string signal_name(int signal);

// The system's own name for a signal that is not a real-time one, or empty;
// each system's variant defines it (signals_posix.cpp, signals_windows.cpp). Use signal_name.
std::string system_signal_name(int signal);

}  // namespace kesh_e2e
