// Windows programs keep per-user data where APPDATA and LOCALAPPDATA say,
// which do not follow USERPROFILE: both go beneath the scratch home, where
// the system's own layout puts them. They are not made: the home's layout
// stays the case's, and a tool creates them as it creates any directory.
#include "hook/tool_environment.h"

#include "base/utf8.h"

namespace kesh_e2e {

void point_system_directories(Command& command, const std::filesystem::path& home) {
    command.set_env("APPDATA", utf8_text(home / "AppData" / "Roaming"));
    command.set_env("LOCALAPPDATA", utf8_text(home / "AppData" / "Local"));
}

}  // namespace kesh_e2e
