// The test runner: reads its command line, selects, runs and reports cases,
// and gives the program's exit status.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

#include "suite/case_table.h"

namespace kesh_e2e {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 101;

struct RunnerIo {
    std::ostream& out;
    std::ostream& err;
    bool out_is_terminal = false;  // decides colour under --color auto
    // Take over the process for the run: its terminating signals, and every
    // process its tools leave behind. Only the program entry should, before
    // any other thread exists.
    bool take_over_process = false;
};

// Runs the cases of `table` that `args` (the program's arguments after its
// name) select and returns the exit status.
int run_suite(CaseTable table, std::string_view program, std::span<const std::string_view> args, RunnerIo io);

}  // namespace kesh_e2e
