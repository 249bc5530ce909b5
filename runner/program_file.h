// Whether a file can be checked as the tool: each system's own test
// (program_file_posix.cpp, program_file_windows.cpp).
#pragma once

#include <filesystem>
#include <string>

namespace kesh_e2e {

// Why the program at `path` cannot be started as the tool, or empty when it
// can: it must exist and be a regular file, and on POSIX be executable.
std::string unusable_program(const std::filesystem::path& path);

}  // namespace kesh_e2e
