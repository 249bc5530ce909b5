/*
 * Pins the exact wording of the summary line and of counted nouns, changing one tally step by step
 * between checks.
 */
#include <gtest/gtest.h>

#include "runner/console_report.h"

namespace kesh_e2e {
namespace {

TEST(ConsoleReport, SummaryLineAndCounts) {
    Tally t;
    t.passed = 7;
    EXPECT_EQ(summary_line(t, decide_outcome(t, 0, LeakPolicy::report), std::chrono::milliseconds(40), false),
              "test result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.04s");
    t.passed = 1;
    t.failed = 1;
    t.filtered_out = 5;
    EXPECT_EQ(summary_line(t, decide_outcome(t, 0, LeakPolicy::report), std::chrono::milliseconds(1234), false),
              "test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 5 filtered out; finished in 1.23s");
    // Interrupted cases are shown in the failed column: 0 failed plus 2 interrupted reads as "2
    // failed", and the run is still FAILED.
    t.failed = 0;
    t.interrupted = 2;
    EXPECT_EQ(summary_line(t, decide_outcome(t, 0, LeakPolicy::report), std::chrono::milliseconds(1234), false),
              "test result: FAILED. 1 passed; 2 failed; 0 ignored; 0 measured; 5 filtered out; finished in 1.23s");
    EXPECT_EQ(count_of(1, "test"), "1 test");
    // Zero takes the plural.
    EXPECT_EQ(count_of(0, "test"), "0 tests");
}

}  // namespace
}  // namespace kesh_e2e
