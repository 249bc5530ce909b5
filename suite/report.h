// The console report. It reads results and nothing else; it never sees a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "suite/case_result.h"

namespace kesh_e2e {

struct ReportStyle {
    bool color = false;
    bool quiet = false;
};

struct Tally {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t interrupted = 0;
    std::size_t filtered_out = 0;
    std::size_t not_run = 0;  // selected, but the run was interrupted first
    std::size_t leftovers = 0;  // things a case could not clean up; any of them fails the run
};

// Whether a run with these counts passed.
bool passed(const Tally& tally);

Tally tally(const std::vector<CaseResult>& results, std::size_t filtered_out, std::size_t selected);

// "test result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.04s"
std::string summary_line(const Tally& tally, std::chrono::nanoseconds elapsed, bool color);

class ConsoleReport {
public:
    ConsoleReport(std::ostream& out, ReportStyle style) : out_(out), style_(style) {}

    // "running N tests".
    void begin(std::size_t selected);
    // One line (or one character when quiet) as a case ends.
    void case_finished(const CaseResult& result);
    // The failures section, what was left behind, and the summary line.
    // `strays` are processes found still running after every case had ended.
    void finish(const std::vector<CaseResult>& results, const Tally& tally, std::chrono::nanoseconds elapsed,
                const std::vector<std::string>& strays = {});

private:
    std::string paint(std::string_view text, const char* color) const;

    std::ostream& out_;
    ReportStyle style_;
    std::size_t quiet_column_ = 0;
};

// "1 test" or "7 tests".
std::string count_of(std::size_t count, std::string_view noun);

// Seconds with two decimals, as the summary shows them.
std::string format_seconds(std::chrono::nanoseconds elapsed, int decimals = 2);

}  // namespace kesh_e2e
