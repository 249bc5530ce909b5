// The stress checks against races made certain: faulty-kesh loses each race
// it is told to (KESH_FAULT), every time, and the one stress check that must
// catch it fails, naming the tokens that went wrong and the seed; the cases
// are left out (--exact).

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/scratch_home.h"
#include "tests/e2e/suite_under_test.h"

namespace kesh_e2e::e2e {
namespace {

struct RaceRow {
    std::string_view fault;
    std::string_view check;
    // What the failure must say, and a token it must name.
    std::string_view says;
    std::string_view token;
};

void PrintTo(const RaceRow& row, std::ostream* out) { *out << row.fault; }

const std::vector<RaceRow> race_rows{
    // hook-check reads, pauses, then clears every pending row: what a deliver
    // commits meanwhile is marked delivered unseen.
    {"check-clears-after-pause", "stress_senders_at_once", "lost: each was sent by a kesh deliver that exited 0",
     "stress-"},
    // hook-check hands over, then leaves the messages pending when a deliver
    // wrote meanwhile: the next one hands them over again.
    {"check-hands-over-before-commit", "stress_idle_and_check_together", "handed over more than once",
     "stress-idle-"},
    // deliver writes a third of the message, a hook-check hands that over,
    // the rest lands on a delivered row.
    {"deliver-writes-in-two-steps", "stress_large_message", "lost: each was sent by a kesh deliver that exited 0",
     "stress-big0-tail"},
    // A session cache written in two steps by hooks at once maps sessions to
    // other agents: one agent's tokens go to another's hook, or to none.
    {"check-cache-in-two-steps", "stress_many_agents", "to its own agent:", "stress-a"},
};

class RaceTable : public testing::TestWithParam<RaceRow> {};

TEST_P(RaceTable, TheCheckThatMustCatchItFailsNamingTheToken) {
    const RaceRow& row = GetParam();
    const ScratchHome tmp = ScratchHome::create();
    const Markers markers;
    // A race's window is 2 s long; the runs that wait it out stay far inside the limit.
    const RunResult run = run_suite(suite_command(
        row.fault, {"--stress", "--exact", std::string(row.check), "--timeout", "30", "--color", "never"}, tmp.path(),
        markers.path()));
    SCOPED_TRACE("suite output:\n" + run.out.bytes + "\nsuite errors:\n" + run.err.bytes);

    ASSERT_EQ(run.code, 101);
    const Report report = parse_report(run.out.bytes);
    ASSERT_EQ(report.status.size(), 1u);
    ASSERT_EQ(report.status.at(std::string(row.check)), "FAILED");
    const Section& section = report.sections.at(std::string(row.check));
    EXPECT_EQ(section.file, "cases/stress.cpp");
    EXPECT_NE(section.message.find(row.says), std::string::npos) << section.message;
    EXPECT_NE(section.message.find("\n  " + std::string(row.token)), std::string::npos) << section.message;
    EXPECT_TRUE(std::regex_search(section.message, std::regex(R"(--stress-seed \d+ --exact )" + std::string(row.check))))
        << section.message;
    // The runs the failure names are shown, and no more than a few.
    EXPECT_NE(section.captured.find("run #"), std::string::npos);
    EXPECT_LE(section.captured.size(), std::size_t{256} << 10);
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{}) << "scratch homes left";
    EXPECT_EQ(markers.survivors(), std::vector<std::string>{}) << "tool processes left running";
}

INSTANTIATE_TEST_SUITE_P(Races, RaceTable, testing::ValuesIn(race_rows),
                         [](const testing::TestParamInfo<RaceRow>& info) {
                             std::string name;
                             for (char c : info.param.fault)
                                 name += c == '-' ? '_' : c;
                             return name;
                         });

}  // namespace
}  // namespace kesh_e2e::e2e
