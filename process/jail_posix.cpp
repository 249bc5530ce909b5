// A POSIX build without Landlock (another system, or the portable build).
#include "process/jail.h"

namespace kesh_e2e {

std::string_view jail_missing_reason() noexcept { return "this build has no jail for this system"; }

}  // namespace kesh_e2e
