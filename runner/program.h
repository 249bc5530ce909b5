// The suite's program entry, called from each suite program's main with the
// cases it holds and the tool it was built to check.
#pragma once

#include <filesystem>

#include "check/case_table.h"

namespace kesh_e2e {

// Runs the suite for the command line `argv` and returns the exit status.
int run_program(CaseTable table, const std::filesystem::path& tool, int argc, char** argv);

}  // namespace kesh_e2e
