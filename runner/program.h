// The suite's program entry, called from each suite program's main with the
// cases it holds and the tool it was built to check.
#pragma once

#include <filesystem>
#include <ostream>
#include <string_view>
#include <vector>

#include "check/case_table.h"

namespace kesh_e2e {

// The kesh a suite program checks by default: `tool` itself when absolute; a
// relative `tool` (an installed suite's) is taken from the directory of the
// program's own file, so that an install works under any prefix.
std::filesystem::path installed_tool(const std::filesystem::path& tool, const std::filesystem::path& own_executable);

#ifndef _WIN32
// The file a program was started from, links resolved, found from its argv[0]
// as a shell found it: a path, or a name on `search_path` (the PATH). Empty
// when neither leads to it. For systems without /proc/self/exe.
std::filesystem::path executable_from_argv0(std::string_view argv0, std::string_view search_path);
#endif

// Runs the suite for the command line `argv` and returns the exit status;
// `stress` holds the checks that --stress adds, `before_cases` is called
// before the first case runs, and `jail_also_writable` is where jailed tool
// runs may also write (see RunnerIo).
int run_program(CaseTable table, const std::filesystem::path& tool, int argc, char** argv, CaseTable stress = {},
                void (*before_cases)(std::ostream& notes) = nullptr,
                std::vector<std::filesystem::path> jail_also_writable = {});

}  // namespace kesh_e2e
