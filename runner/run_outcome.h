// Whether a run passed, and how it ended: the one place that says so.
#pragma once

#include <cstddef>
#include <vector>

#include "check/case_result.h"

namespace kesh_e2e {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 101;

struct Tally {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t interrupted = 0;
    std::size_t filtered_out = 0;
    std::size_t not_run = 0;    // selected, but the run was interrupted first
    std::size_t leftovers = 0;  // what could not be cleaned up; any of it fails the run
};

Tally tally(const std::vector<CaseResult>& results, std::size_t filtered_out, std::size_t selected);

// A run passed when every selected case ran and passed (or was ignored) and
// nothing was left behind.
bool passed(const Tally& tally);

// How a run of the suite ended: exactly one of these.
enum class SuiteEnd {
    passed,            // every case passed and the report was written
    failed,            // a case failed, something was left behind, or a report could not be written
    interrupted,       // a terminating signal stopped the run
    bad_command_line,  // nothing ran
};

struct SuiteOutcome {
    SuiteEnd end = SuiteEnd::passed;
    int signal = 0;  // the first terminating signal, when interrupted
};

// 0 when it passed, 101 when it failed or the command line was bad, 128 plus
// the signal's number when interrupted.
int exit_status(SuiteOutcome outcome);

}  // namespace kesh_e2e
