/*
 * Words the first signal's notice from its number alone: fixed phrases for four signals, a
 * looked-up name or the bare number for others.
 */
#include "runner/interruption_notice.h"

#include "base/signals.h"

namespace kesh_e2e {
namespace {

constexpr std::string_view stopping = "; stopping the running tools and cleaning up";

}  // namespace

std::string first_interruption_notice(int signal) {
    std::string what;
    switch (signal) {
    case sigint:
        // Returns here because the hint must follow the shared ending, before the newline.
        return "\nkesh-e2e: interrupted" + std::string(stopping) + " (press Ctrl-C again to stop at once)\n";
    case sighup: what = "hung up"; break;
    case sigquit: what = "quit"; break;
    case sigterm: what = "terminated"; break;
    default:
        what = signal_name(signal);
        // With no name found, 40 gives "stopped by signal 40".
        what = "stopped by " + (what.empty() ? "signal " + std::to_string(signal) : what);
    }
    return "\nkesh-e2e: " + what + std::string(stopping) + "\n";
}

}  // namespace kesh_e2e
