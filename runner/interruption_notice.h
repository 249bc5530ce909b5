// What the suite says on standard error when a signal (or, on Windows, a
// console event) stops it, in the same words on every system and locale.
#pragma once

#include <string>
#include <string_view>

namespace kesh_e2e {

// The notice of the first signal, which starts the orderly stop:
// "\nkesh-e2e: interrupted; stopping the running tools and cleaning up …\n".
std::string first_interruption_notice(int signal);

// The notice of a second signal, which ends the program at once.
inline constexpr std::string_view stop_at_once_notice = "\nkesh-e2e: stopping at once\n";

}  // namespace kesh_e2e
