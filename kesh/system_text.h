// Text that kesh takes from the system, as UTF-8 on every system: environment
// variables, paths and the command line. On POSIX the bytes pass unchanged;
// on Windows they are converted from and to UTF-16 at the system's API, where
// a narrow string would mean the ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kesh {

namespace fs = std::filesystem;

// The variable's value; empty when it is not set.
std::string environment_variable(const char* name);

// The path that the UTF-8 text names.
fs::path path_from_utf8(std::string_view text);

// The path as UTF-8, for messages and for APIs that take UTF-8 (SQLite).
std::string path_to_utf8(const fs::path& path);

// The program's arguments after its own name. On Windows they come from the
// UTF-16 command line, not from `argv`, which holds them in the ANSI code page.
std::vector<std::string> command_arguments(int argc, char** argv);

}  // namespace kesh
