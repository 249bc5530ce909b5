// How the runner meets its reporters: it tells them what happens, in this
// order, and they write what they make of it. run_started once; then for each
// case that runs, case_started and case_finished, both on the runner's
// thread, case_finished in the order in which cases end; then run_finished,
// also after an interruption, with the run's verdict, decided once, which
// every reporter renders as it is. A reporter never sees a case thread.
//
// Report files come before the report on standard output, so that a file
// that cannot be written changes the verdict that standard output then
// shows; should standard output then fail, the files written before it are
// told run_finished again with the changed verdict, and write their report
// anew. Only then has every report the verdict that the exit status gives.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "check/case_result.h"
#include "check/case_table.h"
#include "runner/jail_state.h"
#include "runner/run_outcome.h"

namespace kesh_e2e {

struct RunStarted {
    const std::vector<const CaseEntry*>& cases;  // the selected cases, in table order
    std::size_t filtered_out = 0;
    std::filesystem::path tool;  // the program under test
    std::chrono::system_clock::time_point at;
    unsigned repeat = 1;  // runs of each case
    const JailState* jail = nullptr;  // the confinement of every tool run, when known
};

struct RunFinished {
    const std::vector<CaseResult>& results;  // in the order in which the cases ended
    Tally tally;
    std::chrono::nanoseconds elapsed{0};
    // Processes still running after every case had ended, one line each.
    std::vector<std::string> strays;
    SuiteOutcome outcome;
};

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void run_started(const RunStarted&) {}
    virtual void case_started(const CaseEntry&) {}
    virtual void case_finished(const CaseResult&) {}
    virtual void run_finished(const RunFinished&) {}
    // Why the reporter could not write its report, once run_finished has
    // returned; empty when it could. Such a run does not pass.
    virtual std::string problem() const { return {}; }
};

// Passes every event to each reporter in turn.
class Reporters : public Reporter {
public:
    void add(std::unique_ptr<Reporter> reporter) { reporters_.push_back(std::move(reporter)); }
    void run_started(const RunStarted& event) override;
    void case_started(const CaseEntry& entry) override;
    void case_finished(const CaseResult& result) override;
    // Tells each reporter in the order they were added; once one cannot
    // write its report, those after it are told of that in the verdict, and
    // those before it are told again (see the top of this file).
    void run_finished(const RunFinished& event) override;
    // The verdict that the reports were last written with.
    const SuiteOutcome& outcome() const { return outcome_; }
    // Every reporter's problem, one per line.
    std::string problem() const override;

private:
    std::vector<std::unique_ptr<Reporter>> reporters_;
    SuiteOutcome outcome_;
};

}  // namespace kesh_e2e
