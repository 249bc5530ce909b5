// Whether a file can be checked as the tool: each system's own test
// (program_file_posix.cpp, program_file_windows.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kesh_e2e {

// Why a program cannot be started as the tool.
struct ProgramProblem {
    std::string fact;    // "/x/README.md is not executable"
    std::string remedy;  // what mends this file, where something does ("make it executable (chmod +x)"); or empty
};

// Why the program at `path` cannot be started as the tool, or nothing when it
// can: it must exist and be a regular file, and on POSIX be executable.
std::optional<ProgramProblem> unusable_program(const std::filesystem::path& path);

}  // namespace kesh_e2e
