// macOS: no jail yet. A sandbox profile that the child applies before exec
// is the way; it cannot be checked where this suite is built, so it is not
// built blind.
#include "process/jail.h"

namespace kesh_e2e {

std::string_view jail_missing_reason() noexcept { return "no jail is built for macOS yet"; }

}  // namespace kesh_e2e
