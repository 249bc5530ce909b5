// The report as a stream of JSON objects, one per line and per event, in the
// shape that editors and converters of test-runner output already read:
// the suite started with its test count; each test started, then ok, failed
// (with its output) or ignored; the suite ok or failed with its counts.
// Every test the count announced ends with an event, one that never ran as
// ignored, saying why; and a run that failed for a reason of no single case
// ends a test of its own, "kesh-e2e run", as failed, so that a reader that
// goes by the test events alone reads the run's verdict.
#pragma once

#include <set>
#include <string_view>
#include <vector>

#include "check/shared_output.h"
#include "runner/reporter.h"
#include "runner/selection.h"

namespace kesh_e2e {

class JsonReporter : public Reporter {
public:
    explicit JsonReporter(SharedOutput& out) : out_(out) {}
    void run_started(const RunStarted& event) override;
    void case_started(const CaseEntry& entry) override;
    void case_finished(const CaseResult& result) override;
    void run_finished(const RunFinished& event) override;
    std::string problem() const override;

private:
    SharedOutput& out_;
    std::vector<const CaseEntry*> selected_;
    std::set<std::string_view> started_;
};

// --list --format json: a discovery event per selected case, with where it
// stands in its source, between a start and an end event.
std::string json_listing(const Selection& selection);

}  // namespace kesh_e2e
