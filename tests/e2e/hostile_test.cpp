// The suite against tools that attack it rather than merely get kesh wrong:
// daemons that leave their session, files turned into FIFOs, device links and
// sparse giants, floods and endless streams, trees deeper than the descriptor
// limit, files nobody may remove, and escape sequences meant for the terminal.
// Each row runs a whole copy of the suite and holds it to the same things:
// its exit status, what its report says, that it stays within its memory and
// report bounds, and that no process and no scratch home is left.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/scratch_home.h"
#include "tests/e2e/suite_under_test.h"

namespace kesh_e2e::e2e {
namespace {

constexpr std::uint64_t report_bound = 16u << 20;
// The suite's own peak: plain builds are held to what the README promises;
// the sanitizers' shadow memory and quarantine add a fixed cost of their own.
#if defined(KESH_E2E_SANITIZED)
constexpr long memory_bound_kib = 1024 * 1024;
constexpr const char* flood_mib = "256";
#elif defined(_WIN32)
// Wine moves pipe data far slower than Linux (a 1 GiB flood on each output of
// each of the nine runs would take many minutes there), so the flood is
// smaller, yet still many times what the suite keeps of an output (2 MiB at
// each end). The peak is what the job reports; Wine reports none (0).
constexpr long memory_bound_kib = 256 * 1024;
constexpr const char* flood_mib = "64";
#else
constexpr long memory_bound_kib = 256 * 1024;
constexpr const char* flood_mib = "1024";
#endif

const std::set<std::string> hook_check_cases{std::string(chain), std::string(clears), std::string(drains),
                                             std::string(empty), std::string(cache)};

struct HostileRow {
    std::string name;
    std::string_view fault;
    std::vector<std::string> args;
    std::string limit_descriptors;  // run under `ulimit -n` this many; empty: as this process
    int exit_code;
    std::set<std::string> failing;
    std::string in_each_failure;  // every failing case's message, or its transcripts, hold this
    std::vector<std::string> in_report;
    std::map<std::string, std::size_t> announced;  // role -> processes the tools announced
    bool makes_immutable_files = false;
};

void PrintTo(const HostileRow& row, std::ostream* out) { *out << row.name; }

std::string time_limit() { return std::to_string(time_limit_seconds); }

#ifdef _WIN32
// What applies on Windows. No process leaves the job the suite runs a tool
// in, so a daemon that outlives the tool is always found, named and killed;
// files cannot turn into FIFOs or devices, and no descriptor limit caps depth.
std::vector<HostileRow> hostile_rows() {
    const std::set<std::string> none;
    return {
        {"daemons_that_close_their_outputs_are_killed_without_failing", "daemon", {"--nocapture"}, "", 0, none, "",
         {"test result: ok. 7 passed; 0 failed;", "  left behind: pid "}, {{"daemon", 5}}},
        {"daemons_that_hold_the_outputs_fail_their_case_and_are_killed", "daemon-holding-outputs",
         {"--timeout", time_limit()}, "", 101, hook_check_cases,
         "exited, but something it started kept its standard output or standard error open past the time limit",
         {"  left behind: pid "}, {{"daemon", 5}}},
        {"a_daemon_writing_into_its_home_cannot_bring_it_back", "daemon-haunting-home", {"--nocapture"}, "", 0, none,
         "",
         {"test result: ok. 7 passed; 0 failed;"}, {{"daemon", 5}}},
        {"a_hanging_tool_is_stopped_by_the_time_limit", "check-hangs", {"--timeout", time_limit()}, "", 101,
         hook_check_cases, "did not finish within", {}, {{"hook-check", 5}}},
        {"a_flood_on_both_outputs_of_every_run_is_drained_within_bounds", "flood", {}, "", 101,
         {std::string(empty), std::string(leaves)}, "bytes cut", {}, {}},
        {"an_endless_stream_is_stopped_by_the_time_limit", "endless", {"--timeout", time_limit()}, "", 101,
         hook_check_cases, "did not finish within", {}, {}},
        {"escape_sequences_reach_the_report_escaped", "escapes", {}, "", 101, hook_check_cases,
         "\\x1b[2J\\x1b[H\\x0dtest result: ok.",
         {"\\u009b31mred\\x00bell\\x07", "\\u009b2Jfake\\x7fline"}, {}},
    };
}
#else
std::vector<HostileRow> hostile_rows() {
    const std::set<std::string> none;
    return {
        {"daemons_that_close_their_outputs_are_killed_without_failing", "daemon", {"--nocapture"}, "", 0, none, "",
         {"test result: ok. 7 passed; 0 failed;", "  left behind: pid "}, {{"daemon", 5}}},
        {"daemons_that_hold_the_outputs_fail_their_case_and_are_killed", "daemon-holding-outputs",
         {"--timeout", time_limit()}, "", 101, hook_check_cases,
         "exited, but something it started kept its standard output or standard error open past the time limit",
         {"  left behind: pid "}, {{"daemon", 5}}},
        {"a_daemon_writing_into_its_home_cannot_bring_it_back", "daemon-haunting-home", {"--nocapture"}, "", 0, none,
         "",
         {"test result: ok. 7 passed; 0 failed;"}, {{"daemon", 5}}},
        {"a_session_cache_turned_into_a_fifo_is_refused_at_once", "cache-fifo", {"--timeout", "0"}, "", 101,
         {std::string(cache)}, "FIFO", {}, {}},
        {"a_session_cache_linked_to_dev_zero_is_refused", "cache-dev-zero", {"--timeout", "0"}, "", 101,
         {std::string(cache)}, "character device", {}, {}},
        {"a_sparse_terabyte_session_cache_is_read_only_so_far", "cache-huge", {"--timeout", "0"}, "", 101,
         {std::string(cache)}, "larger than 16 MiB", {}, {}},
        {"a_spool_database_turned_into_a_fifo_is_refused", "spool-fifo", {"--timeout", "0"}, "", 101,
         {std::string(drains)}, "FIFO", {}, {}},
        {"a_spool_journal_turned_into_a_fifo_is_refused", "spool-journal-fifo", {"--timeout", "0"}, "", 101,
         {std::string(drains)}, "spool.db-journal", {}, {}},
        {"a_flood_on_both_outputs_of_every_run_is_drained_within_bounds", "flood", {}, "", 101,
         {std::string(empty), std::string(leaves)}, "bytes cut", {}, {}},
        {"an_endless_stream_is_stopped_by_the_time_limit", "endless", {"--timeout", time_limit()}, "", 101,
         hook_check_cases, "did not finish within", {}, {}},
        {"a_tree_deeper_than_the_descriptor_limit_is_listed_and_removed", "deep-tree", {}, "64", 101,
         hook_check_cases, "the listing stops", {}, {}},
        {"an_immutable_file_fails_the_run_and_names_its_home", "immutable-file", {}, "", 101, none, "",
         {"left behind:\n", "could not be removed", "Operation not permitted"}, {}, true},
        {"escape_sequences_reach_the_report_escaped", "escapes", {}, "", 101, hook_check_cases,
         "\\x1b[2J\\x1b[H\\x0dtest result: ok.",
         {"\\u009b31mred\\x00bell\\x07", "\\x1b[2J\\x0dfake\\x0aline\xEF\xBF\xBD"}, {}},
    };
}
#endif

// Control characters that must never reach a terminal raw.
std::string raw_controls_in(std::string_view text) {
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1)
            found += "offset " + std::to_string(i) + "; ";
    }
    return found;
}

class Hostile : public testing::TestWithParam<HostileRow> {};

TEST_P(Hostile, NeitherHangsFloodsNorIsFooledAndLeavesNothing) {
    const HostileRow& row = GetParam();
    const ScratchHome tmp = ScratchHome::create();
    const ScratchHome reports = ScratchHome::create();
    const Markers markers;
#ifndef _WIN32
    if (row.makes_immutable_files && !can_make_immutable(tmp.path()))
        GTEST_SKIP() << "setting the immutable attribute needs CAP_LINUX_IMMUTABLE and a file system that has it";
#endif

    const fs::path junit = reports.path() / "junit.xml";
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--junit", path_text(junit)});
    Command suite = suite_command(row.fault, args, tmp.path(), markers.path());
    suite.set_env("KESH_FLOOD_MIB", flood_mib);
#ifndef _WIN32
    if (!row.limit_descriptors.empty()) {
        Command shell;
        shell.program = "/bin/sh";
        shell.args = {"-c", "ulimit -n " + row.limit_descriptors + " && exec \"$0\" \"$@\"", suite.program.string()};
        shell.args.insert(shell.args.end(), suite.args.begin(), suite.args.end());
        shell.env = suite.env;
        suite = shell;
    }
#endif
    const RunResult run = run_suite(suite);
    SCOPED_TRACE("suite output (first part):\n" + run.out.bytes.substr(0, 20000) + "\nsuite errors:\n" +
                 run.err.bytes.substr(0, 4000));

    EXPECT_EQ(run.end, RunEnd::exited);
    EXPECT_EQ(run.code, row.exit_code);
    EXPECT_LT(run.peak_memory_kib, memory_bound_kib) << "the suite's peak resident memory, in KiB";
    EXPECT_LT(run.out.total, report_bound) << "bytes of report";
    EXPECT_FALSE(run.out.cut());
    std::error_code error;
    EXPECT_LT(fs::file_size(junit, error), report_bound) << "bytes of JUnit report";
    EXPECT_EQ(raw_controls_in(run.out.bytes), "") << "raw control characters in the report";

    for (const std::string& text : row.in_report)
        EXPECT_NE(run.out.bytes.find(text), std::string::npos) << "the report does not say: " << text;

    std::map<std::string, std::size_t> roles;
    for (const Marker& marker : markers.read())
        ++roles[marker.role];
    if (row.announced.empty()) {
        EXPECT_EQ(roles.count("daemon"), 0u);
    } else {
        EXPECT_EQ(roles, row.announced);
        // Each announced daemon is named in the report, as killed.
        for (const Marker& marker : markers.read()) {
            if (marker.role == "daemon") {
                EXPECT_NE(run.out.bytes.find("left behind: pid " + std::to_string(marker.pid) + ", killed: "),
                          std::string::npos)
                    << "daemon " << marker.pid << " is not named";
            }
        }
    }
    EXPECT_EQ(markers.survivors(), std::vector<std::string>{}) << "processes left running";

#ifndef _WIN32
    if (row.makes_immutable_files) {
        // The homes stay, as said; the test clears them away itself.
        EXPECT_EQ(entries_of(tmp.path()).size(), hook_check_cases.size());
        clear_immutable(tmp.path());
        for (const std::string& name : entries_of(tmp.path()))
            remove_tree(tmp.path() / name);
    }
#endif
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{}) << "scratch homes left in " << tmp.path();

    if (std::find(row.args.begin(), row.args.end(), "--nocapture") != row.args.end())
        return;  // the report interleaves live output; the checks above are what counts
    Report report;
    try {
        report = parse_report(run.out.bytes);
    } catch (const std::exception& failure) {
        FAIL() << "the report does not read: " << failure.what();
    }
    std::set<std::string> failed;
    for (const std::string& name : report.with_status("FAILED"))
        failed.insert(name);
    EXPECT_EQ(failed, row.failing);
    EXPECT_EQ(report.status.size(), 7u);
    for (const std::string& name : row.failing) {
        SCOPED_TRACE("case " + name);
        const auto found = report.sections.find(name);
        ASSERT_NE(found, report.sections.end());
        const Section& section = found->second;
        EXPECT_TRUE(section.message.find(row.in_each_failure) != std::string::npos ||
                    section.captured.find(row.in_each_failure) != std::string::npos)
            << "message:\n" << section.message.substr(0, 4000) << "\ncaptured:\n" << section.captured.substr(0, 8000);
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Hostile, testing::ValuesIn(hostile_rows()),
                         [](const testing::TestParamInfo<HostileRow>& info) { return info.param.name; });

}  // namespace
}  // namespace kesh_e2e::e2e
