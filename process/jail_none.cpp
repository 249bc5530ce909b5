// The jail where there is none: nothing is confined, and every report says
// why (jail_missing_reason, one file per system: jail_macos.cpp,
// jail_windows.cpp, and jail_posix.cpp for a POSIX build without Landlock).
#include "process/jail.h"

#include <cerrno>

namespace kesh_e2e {

JailReach probe_jail(int) {
    JailReach none;
    none.why_none = std::string(jail_missing_reason());
    return none;
}

std::string_view jail_kind() noexcept {
    static const std::string kind = "none (" + std::string(jail_missing_reason()) + ")";
    return kind;
}

std::vector<std::string> jail_devices() { return {}; }

JailedStart start_jailed(const JailRules&, const std::function<int()>&) noexcept { return {ENOSYS, 0}; }

}  // namespace kesh_e2e
