// Whether a run passed, and how it ended: the one place that says so. The
// verdict is decided once, before any report is written, and every reporter
// renders that one value, so the console, the JSON stream, the JUnit file and
// the exit status always tell the same story. How each case is shown is
// decided here too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "check/case_context.h"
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
    std::size_t leaked = 0;     // cases whose tool runs left processes running, which were killed
    std::size_t strays_killed = 0;  // processes still running once every case had ended, killed then
};

Tally tally(const std::vector<CaseResult>& results, std::size_t filtered_out, std::size_t selected);

// A run passed when every selected case ran and passed (or was ignored) and
// nothing was left behind.
bool passed(const Tally& tally);

// How a run of the suite ended: exactly one of these.
enum class SuiteEnd {
    passed,             // every case passed and every report was written; some may have leaked (see Tally)
    failed,             // a case failed (under --leaks fail, leaking processes counts)
    left_behind,        // every case passed, but something could not be cleaned up
    interrupted,        // a terminating signal stopped the run
    report_unwritable,  // the cases passed, but a report could not be written
    bad_command_line,   // nothing ran
};

struct SuiteOutcome {
    SuiteEnd end = SuiteEnd::passed;
    int signal = 0;              // the first terminating signal, when interrupted
    std::string report_problem;  // why a report could not be written; empty when every one was
};

// The verdict on a run whose cases have ended: `signal` is the first
// terminating signal, or 0. An interruption outranks everything; a failed
// case outranks what was left behind.
SuiteOutcome decide_outcome(const Tally& tally, int signal, LeakPolicy leaks);

// The verdict once a report could not be written: a run that passed no
// longer does; one that did not keeps its cause. The problem is kept either
// way.
SuiteOutcome with_report_problem(SuiteOutcome outcome, const std::string& problem);

// 0 when it passed, 101 when it failed or the command line was bad, 128 plus
// the signal's number when interrupted.
int exit_status(const SuiteOutcome& outcome);

// "passed", "failed", "left_behind", "interrupted", "report_unwritable",
// "bad_command_line": the outcome's name in the JSON stream.
const char* outcome_name(SuiteEnd end);

// Why a run that did not pass did not, in one sentence, as the console and
// the JUnit file give it; empty when it passed.
std::string outcome_reason(const SuiteOutcome& outcome, const Tally& tally);

// What made a run fail that belongs to no single case: an interruption, a
// report that could not be written, processes found once every case had
// ended. Every report shows each on a test of the run's own, so that a
// reader that goes by the tests alone never takes a failed run for a passed
// one.
struct RunFault {
    std::string kind;     // "interrupted", "report unwritable", "left behind", "leaked", or the outcome's name
    std::string message;  // what happened
    std::string detail;   // the processes, one per line; may be empty
};

// The name of the run's own test.
inline constexpr const char* run_test_name = "kesh-e2e run";

// Why a selected case has no result, as every report gives it.
inline constexpr const char* not_run_reason = "not run: the run was interrupted first";

// The faults of a run whose cases produced `results`. `cases_show_failure`
// says whether the report already shows a failed case, as that format counts
// one; when it does not, a run that did not pass gets a fault saying why.
std::vector<RunFault> run_faults(const SuiteOutcome& outcome, const Tally& tally,
                                 const std::vector<CaseResult>& results, const std::vector<std::string>& strays,
                                 bool cases_show_failure);

// How one case is shown in every format.
enum class CaseShow {
    passed,
    leaked,       // passed; its tool runs left processes running, which were killed
    left_behind,  // passed its checks, but something it made could not be cleaned up: the run fails
    failed,
    interrupted,  // counted with the failed
    ignored,
};

CaseShow show_of(const CaseResult& result);

// Failed or interrupted: listed under failures and counted with them.
bool counts_as_failed(const CaseResult& result);

// "left 1 process behind, killed: pid 4242 sleep 60"; the first few
// processes are named, then how many more. Empty when none leaked.
std::string leak_note(const CaseResult& result);

// What a failing or leaking case's section shows, unescaped: what the case
// logged, then a line on how it ended ("case 'x' failed at f:1:2:" and the
// message, "case 'x' was interrupted", or which processes it left).
std::string case_section(const CaseResult& result);

}  // namespace kesh_e2e
