// The report on the console, in two forms that differ only in how each case
// ends: a line per case (pretty) or a character per case (terse). Both write
// the failures section, what was left behind, and the summary line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "check/shared_output.h"
#include "runner/reporter.h"

namespace kesh_e2e {

// "test result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.04s";
// "ok" only when the run passed.
std::string summary_line(const Tally& tally, const SuiteOutcome& outcome, std::chrono::nanoseconds elapsed,
                         bool color);

// "1 test" or "7 tests".
std::string count_of(std::size_t count, std::string_view noun);

// " (3 of 50 runs failed)" for a case that ran more than once; else empty.
std::string runs_note(const CaseResult& result);

// Seconds with two decimals, as the summary shows them.
std::string format_seconds(std::chrono::nanoseconds elapsed, int decimals = 2);

// "slowest: a <0.030s>, b <0.016s>, c <0.008s>": the `count` cases that ran
// longest, slowest first; empty when no case ran.
std::string slowest_line(const std::vector<CaseResult>& results, std::size_t count = 3);

class ConsoleReporter : public Reporter {
public:
    // With `report_time`, the report ends with slowest_line().
    ConsoleReporter(SharedOutput& out, bool color, bool report_time = false)
        : out_(out), color_(color), report_time_(report_time) {}
    void run_started(const RunStarted& event) override;
    void run_finished(const RunFinished& event) override;
    std::string problem() const override;

protected:
    std::string paint(std::string_view text, const char* color) const;
    // Before the failures section: what the form still owes the last line.
    virtual std::string end_of_cases() { return {}; }

    SharedOutput& out_;
    bool color_;
    bool report_time_;
};

// "test <name> ... ok <0.008s>" as each case ends; a case that leaked says
// which processes were killed, one that left something behind says what.
class PrettyReporter : public ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void case_finished(const CaseResult& result) override;
};

// One character per case: "." passed, "L" passed but leaked processes, "E"
// passed but left something behind, "F" failed, "I" interrupted, "i" ignored.
class TerseReporter : public ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void case_finished(const CaseResult& result) override;

protected:
    std::string end_of_cases() override;

private:
    std::size_t column_ = 0;
};

}  // namespace kesh_e2e
