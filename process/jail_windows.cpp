// Windows: no jail yet. A low-integrity token with the home labelled low is
// the way; Wine enforces neither, so it cannot be checked where this suite
// is built, and is not built blind.
#include "process/jail.h"

namespace kesh_e2e {

std::string_view jail_missing_reason() noexcept { return "no jail is built for Windows yet"; }

}  // namespace kesh_e2e
