// How the runner meets its reporters: it tells them what happens, in this
// order, and they write what they make of it. run_started once; then for each
// case that runs, case_started and case_finished, both on the runner's
// thread, case_finished in the order in which cases end; then run_finished
// once, also after an interruption. A reporter never sees a case thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "check/case_result.h"
#include "check/case_table.h"
#include "runner/run_outcome.h"

namespace kesh_e2e {

struct RunStarted {
    const std::vector<const CaseEntry*>& cases;  // the selected cases, in table order
    std::size_t filtered_out = 0;
    std::filesystem::path tool;  // the program under test
    std::chrono::system_clock::time_point at;
    unsigned repeat = 1;  // runs of each case
};

struct RunFinished {
    const std::vector<CaseResult>& results;  // in the order in which the cases ended
    Tally tally;
    std::chrono::nanoseconds elapsed{0};
    // Processes still running after every case had ended, one line each.
    std::vector<std::string> strays;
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
    void run_finished(const RunFinished& event) override;
    // Every reporter's problem, one per line.
    std::string problem() const override;

private:
    std::vector<std::unique_ptr<Reporter>> reporters_;
};

}  // namespace kesh_e2e
