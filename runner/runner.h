// The test runner: reads its command line, selects and runs cases, tells its
// reporters what happens, and says how the run ended.
#pragma once

#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <filesystem>
#include <vector>

#include "check/case_table.h"
#include "runner/run_outcome.h"

namespace kesh_e2e {

struct RunnerIo {
    std::ostream& out;
    std::ostream& err;
    bool out_is_terminal = false;  // decides colour under --color auto
    // Take over the process for the run: its terminating signals, and every
    // process its tools leave behind. Only the program entry should, before
    // any other thread exists.
    bool take_over_process = false;
    // The PATH, where `--kesh NAME` (a name without a directory) is looked for.
    std::string search_path = {};
    // Called once the cases to run are known, before the first starts, with
    // the stream for notes: the program entry clears away what killed runs left.
    void (*before_cases)(std::ostream& notes) = nullptr;
    // Where every jailed tool run may also write, besides its home and its
    // temporary directory: a test suite's place for what its doubles announce.
    std::vector<std::filesystem::path> jail_also_writable = {};
};

// Runs the cases of `table` that `args` (the program's arguments after its
// name) select, against `default_tool` unless --kesh names another, and says
// how the run ended. Under --stress the checks of `stress_table` join them.
SuiteOutcome run_suite(CaseTable table, const std::filesystem::path& default_tool, std::string_view program,
                       std::span<const std::string_view> args, RunnerIo io, CaseTable stress_table = {});

}  // namespace kesh_e2e
