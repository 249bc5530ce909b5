// The JUnit XML report, for CI dashboards. Written beside the console report,
// never instead of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "check/case_result.h"
#include "runner/report_file.h"
#include "runner/reporter.h"
#include "runner/run_outcome.h"

namespace kesh_e2e {

struct JunitRun {
    std::string suite_name = "kesh-e2e";
    std::chrono::system_clock::time_point started;
    std::chrono::nanoseconds elapsed{0};
    std::string tool;  // the kesh that was checked, named in the suite's properties
    SuiteOutcome outcome;
    Tally tally;
    std::vector<std::string> strays;  // processes still running once every case had ended
    std::string jail = {};  // the confinement of the tool runs, named in the suite's properties
};

// The report for `selected` cases, of which `results` are those that ran;
// a selected case without a result was never started and shows as skipped.
// A failed or interrupted case has a <failure>, a case that left something
// behind an <error> saying what and what to do, a case that leaked a
// <system-out> and a "leaked" property of the suite. What belongs to no case
// (an interruption, a report that could not be written, processes found
// once every case had ended) is an <error> of a test case of its own,
// "kesh-e2e run", so that whenever the run did not pass, the file holds a
// failure or an error.
std::string junit_xml(const std::vector<const CaseEntry*>& selected, const std::vector<CaseResult>& results,
                      const JunitRun& run);

// `text` as XML character data or attribute value: markup characters escaped,
// invalid UTF-8 shown as U+FFFD and characters that XML cannot carry at all
// (most control characters) shown as a visible "\xHH" or "\uHHHH".
std::string xml_escape(std::string_view text);

// Writes the JUnit report to a file when the run has finished.
class JunitReporter : public Reporter {
public:
    // Takes hold of the report's place now, as the run begins (see
    // ReportFile). When the report cannot be written, the file an earlier run
    // left there is removed.
    explicit JunitReporter(std::filesystem::path path);
    void run_started(const RunStarted& event) override;
    void run_finished(const RunFinished& event) override;
    std::string problem() const override { return problem_; }

private:
    ReportFile file_;
    std::vector<const CaseEntry*> selected_;
    std::chrono::system_clock::time_point started_;
    std::string tool_;
    std::string jail_;
    std::string problem_;
};

}  // namespace kesh_e2e
