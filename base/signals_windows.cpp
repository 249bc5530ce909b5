// No signal ends a Windows process: no names to give.
#include "base/signals.h"

namespace kesh_e2e {

std::string system_signal_name(int) { return {}; }

}  // namespace kesh_e2e
