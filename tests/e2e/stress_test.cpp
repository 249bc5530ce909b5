// The suite run again and again, with different numbers of threads, against
// the clean faulty-kesh and a few of its faults: every run must give the same
// verdicts and leave no scratch home and no tool process. Labelled "stress",
// so the quick run (ctest -LE stress) leaves it out.

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cases/hook_chain_cases.h"
#include "fixtures/scratch_home.h"
#include "process/child_process.h"
#include "tests/e2e/suite_under_test.h"

namespace kesh_e2e::e2e {
namespace {

constexpr int runs = 30;
// Thread counts taken in turn; empty: the suite's default (all at once).
const std::vector<std::vector<std::string>> thread_choices{
    {"--test-threads", "1"}, {"--test-threads", "2"}, {"--test-threads", "3"}, {}};

struct StressRow {
    std::string name;
    std::string_view fault;
    std::vector<std::string> args;
    std::vector<std::string_view> failing;
};

void PrintTo(const StressRow& row, std::ostream* out) { *out << row.name; }

// Each case's status and the first line of its message: what must not vary.
using Verdicts = std::map<std::string, std::string>;

Verdicts verdicts_of(const Report& report) {
    Verdicts verdicts;
    for (const auto& [name, status] : report.status) {
        std::string verdict = status;
        if (const auto section = report.sections.find(name); section != report.sections.end())
            verdict += ": " + section->second.message.substr(0, section->second.message.find('\n'));
        verdicts[name] = verdict;
    }
    return verdicts;
}

class Stress : public testing::TestWithParam<StressRow> {};

TEST_P(Stress, SameVerdictsEveryRunAndNothingLeft) {
    const StressRow& row = GetParam();
    const ScratchHome tmp = ScratchHome::create();
    Verdicts first;
    for (int run = 0; run < runs; ++run) {
        const Markers markers;
        std::vector<std::string> args = row.args;
        const std::vector<std::string>& threads = thread_choices[static_cast<std::size_t>(run) % thread_choices.size()];
        args.insert(args.end(), threads.begin(), threads.end());
        const RunResult result = run_command(suite_command(row.fault, args, tmp.path(), markers.path()), "");
        SCOPED_TRACE("run " + std::to_string(run) + " with" + (threads.empty() ? " default" : " " + threads[1]) +
                     " threads; output:\n" + result.out.bytes + "\nerrors:\n" + result.err.bytes);

        ASSERT_EQ(result.code, row.failing.empty() ? 0 : 101);
        const Report report = parse_report(result.out.bytes);
        ASSERT_EQ(report.status.size(), hook_chain_cases().size());
        const Verdicts verdicts = verdicts_of(report);
        if (run == 0) {
            first = verdicts;
            for (std::string_view name : row.failing)
                ASSERT_TRUE(verdicts.at(std::string(name)).starts_with("FAILED")) << name;
            ASSERT_EQ(report.with_status("ok").size(), hook_chain_cases().size() - row.failing.size());
        }
        ASSERT_EQ(verdicts, first);
        ASSERT_EQ(entries_of(tmp.path()), std::vector<std::string>{}) << "scratch homes left";
        ASSERT_EQ(markers.survivors(), std::vector<std::string>{}) << "tool processes left running";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Stress,
    testing::Values(StressRow{"clean", "", {}, {}},
                    StressRow{"exit_3", "exit-3", {}, {chain, clears, drains, empty, leaves, sets, cache}},
                    StressRow{"stdout_holder_at_the_time_limit",
                              "check-leaves-stdout-holder",
                              {"--timeout", std::to_string(time_limit_seconds)},
                              {chain, clears, drains, empty, cache}}),
    [](const testing::TestParamInfo<StressRow>& info) { return info.param.name; });

}  // namespace
}  // namespace kesh_e2e::e2e
