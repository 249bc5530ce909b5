// What the suite says on standard error when a signal (or, on Windows, a
// console event) stops it, in the same words on every system and locale.
#pragma once

#include <string>
#include <string_view>

namespace kesh_e2e {

// The signals the notices name in words, which Windows' console events stand
// for: the same numbers on every system (and so the statuses 129, 130, 131, 143).
inline constexpr int sighup = 1;
inline constexpr int sigint = 2;
inline constexpr int sigquit = 3;
inline constexpr int sigterm = 15;

// The notice of the first signal, which starts the orderly stop:
// "\nkesh-e2e: interrupted; stopping the running tools and cleaning up …\n".
std::string first_interruption_notice(int signal);

// The notice of a second signal, which ends the program at once.
inline constexpr std::string_view stop_at_once_notice = "\nkesh-e2e: stopping at once\n";

}  // namespace kesh_e2e
