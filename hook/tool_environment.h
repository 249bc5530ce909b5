// What a tool run finds in its environment besides its home: a temporary
// directory of its case's own, and no per-user directory outside the home.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "process/command.h"

namespace kesh_e2e {

// The private temporary directory of the case whose scratch home is `home`:
// its sibling "<home>-tmp", never inside it, so the home's layout stays as
// the case laid it out. ScratchHome makes and removes it with the home.
std::filesystem::path private_temporary_directory(const std::filesystem::path& home);

// Where programs put temporary files: the system's variables, and SQLite's
// own, which it reads before TMPDIR.
inline constexpr std::array<std::string_view, 4> temporary_directory_variables = {"TMPDIR", "TMP", "TEMP",
                                                                                   "SQLITE_TMPDIR"};

// The per-user base directories a desktop session may set; removed from
// every run, so that their defaults fall under the scratch home.
inline constexpr std::array<std::string_view, 5> per_user_variables = {
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

// Points the command's temporary and per-user directories at the case's
// own: TMPDIR and the others at private_temporary_directory(home), the
// per-user variables removed, and where the system keeps per-user data in
// variables that do not follow the home (APPDATA and LOCALAPPDATA on
// Windows), those set beneath it (tool_environment_<system>.cpp). Where the
// case's settings ask for the jail, the run may write only beneath the home
// and that temporary directory.
void confine_tool_directories(Command& command, const std::filesystem::path& home);

// The system's own per-user variables, set beneath `home`.
void point_system_directories(Command& command, const std::filesystem::path& home);

}  // namespace kesh_e2e
