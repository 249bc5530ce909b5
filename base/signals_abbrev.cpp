// Where the C library names its signals (sigabbrev_np), its names.
#include <string.h>

#include "base/signals.h"

namespace kesh_e2e {

std::string system_signal_name(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::string();
}

}  // namespace kesh_e2e
