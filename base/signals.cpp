/*
 * Tries the system's name first, then counts from the real-time range: if that starts at 34, 37
 * gives "SIGRTMIN+3".
 */
#include "base/signals.h"

namespace kesh_e2e {

std::string signal_name(int signal) {
    if (std::string name = system_signal_name(signal); !name.empty())
        return name;
    const SignalRange realtime = realtime_signals();
    if (signal >= realtime.first && signal <= realtime.last)
        return "SIGRTMIN+" + std::to_string(signal - realtime.first);
    return {};
}

}  // namespace kesh_e2e
