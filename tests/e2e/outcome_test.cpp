// Every report tells the story that the exit status tells. Each kind of
// ending of a run, brought about by a hostile or faulty tool, is run through a
// whole copy of the suite once per console format, each run also writing a
// JUnit file; every format must agree with the exit status and name the
// cause, and the JUnit file must stay valid against its schema and hold a
// failure or an error whenever the status is not 0.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/e2e/suite_under_test.h"

namespace kesh_e2e::e2e {
namespace {

// How the run is brought to its end, besides the tool's fault.
enum class Ending {
    by_itself,
    interrupted,       // SIGINT once the five hook-check tools hang
    junit_unwritable,  // --junit names a file in a directory that does not exist
    stdout_full,       // standard output is /dev/full
};

struct OutcomeRow {
    std::string name;
    std::string_view fault;
    std::vector<std::string> args;
    Ending ending = Ending::by_itself;
    int exit_code = 0;
    std::string pretty;             // the pretty report holds this
    char terse = '.';               // the terse report's line of cases holds this character
    std::string outcome;            // the "outcome" of the JSON stream's last event
    std::string json_field;         // some test event of the stream carries this field; empty: none needs to
    std::string reason;             // the last event's "reason" holds this; empty when the run passed
    std::string junit;              // the JUnit file holds this; empty: no file is written
    bool needs_reaper = false;      // a daemon that clears its environment is found only by a reaper
    bool makes_immutable_files = false;
};

void PrintTo(const OutcomeRow& row, std::ostream* out) { *out << row.name; }

std::vector<OutcomeRow> outcome_rows() {
    return {
        {"pass", "", {}, Ending::by_itself, 0, "test result: ok. 7 passed; 0 failed;", '.', "passed", "", "",
         "failures=\"0\" errors=\"0\""},
        {"failure", "check-exit-3", {}, Ending::by_itself, 101,
         "test hook_check_no_messages_returns_empty ... FAILED <", 'F', "failed", "stdout", "5 cases failed",
         "<failure type=\"check failed\" message=\"assertion `left == right` failed"},
        {"leak_killed", "daemon", {}, Ending::by_itself, 0, " ... ok (left 1 process behind, killed: pid ", 'L',
         "passed", "leaked", "", "<property name=\"leaked\" value=\"hook_check_no_messages_returns_empty: left 1 "
         "process behind, killed: pid "},
        {"leak_failed_under_leaks_fail", "daemon", {"--leaks", "fail"}, Ending::by_itself, 101,
         " ... FAILED (left 1 process behind, killed: pid ", 'F', "failed", "leaked", "5 cases failed",
         "<failure type=\"check failed\" message=\"faulty-kesh hook-check left 1 process running after it exited, which "
         "the suite killed:&#10;  pid "},
        {"leak_untraced", "daemon-untraced", {}, Ending::by_itself, 0, " (not traced to its run)", 'L', "passed",
         "leaked", "", "(not traced to its run)", true},
        {"leftover_home", "immutable-file", {}, Ending::by_itself, 101, " ... ok, LEFT BEHIND: scratch home ", 'E',
         "left_behind", "left_behind", "could not be cleaned up",
         "<error type=\"left behind\" message=\"scratch home ", false, true},
        {"junit_unwritable", "", {}, Ending::junit_unwritable, 101,
         "\nthe run failed: could not write the JUnit report: ", '.', "report_unwritable", "",
         "could not write the JUnit report", ""},
        {"stdout_unwritable", "", {}, Ending::stdout_full, 101, "", '.', "", "", "",
         "<error type=\"report unwritable\" message=\"the report could not be written to standard output"},
        {"interruption", "check-hangs", {"--timeout", "0"}, Ending::interrupted, 130,
         "test hook_check_no_messages_returns_empty ... interrupted <", 'I', "interrupted", "stdout",
         "the run was interrupted by SIGINT (2)",
         "<error type=\"interrupted\" message=\"the run was interrupted by SIGINT (2)"},
    };
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

struct Ended {
    int code = -1;
    std::string out;
    std::string err;
};

Ended run_to_end(const OutcomeRow& row, Command suite, const Markers& markers) {
    if (row.ending == Ending::interrupted) {
        LiveSuite live(suite, markers.path());
        EXPECT_TRUE(live.wait_for_markers(5, "hook-check")) << "the suite ended first:\n" << live.out() << live.err();
        live.send(SIGINT);
        const LiveSuite::Ended ended = live.finish();
        EXPECT_EQ(ended.signal, 0);
        return {ended.code, ended.out, ended.err};
    }
    if (row.ending == Ending::stdout_full) {
        Command shell;
        shell.program = "/bin/sh";
        shell.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", suite.program.string()};
        shell.args.insert(shell.args.end(), suite.args.begin(), suite.args.end());
        shell.env = suite.env;
        suite = shell;
    }
    const RunResult run = run_suite(suite);
    EXPECT_EQ(run.end, RunEnd::exited);
    return {run.code, run.out.bytes, run.err.bytes};
}

// The characters of the terse report's line of cases.
std::string terse_cases(const std::string& out) {
    const std::size_t start = out.find('\n', out.find("\njail: ") + 1);  // after the "running" and "jail" lines
    return start == std::string::npos ? "" : out.substr(start + 1, out.find('\n', start + 1) - start - 1);
}

void expect_json_agrees(const OutcomeRow& row, const std::string& out, int code) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        events.push_back(nlohmann::json::parse(line));
    ASSERT_FALSE(events.empty());
    const nlohmann::json& last = events.back();
    EXPECT_EQ(last["type"], "suite");
    EXPECT_EQ(last["event"], code == 0 ? "ok" : "failed");
    EXPECT_EQ(last["outcome"], row.outcome);
    if (row.reason.empty()) {
        EXPECT_FALSE(last.contains("reason")) << last;
    } else {
        EXPECT_NE(last.value("reason", "").find(row.reason), std::string::npos) << last;
    }
    if (!row.json_field.empty()) {
        EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                                [&](const nlohmann::json& e) { return e["type"] == "test" && e.contains(row.json_field); }))
            << "no test event carries " << row.json_field;
    }
}

class Outcomes : public testing::TestWithParam<std::tuple<OutcomeRow, std::string>> {};

TEST_P(Outcomes, EveryFormatSaysWhatTheExitStatusSays) {
    const auto& [row, format] = GetParam();
#ifndef KESH_HAVE_SUBREAPER
    if (row.needs_reaper)
        GTEST_SKIP() << "without a reaper a daemon that clears its environment is out of reach (see the README)";
#endif
    const ScratchHome tmp = ScratchHome::create();
    const ScratchHome reports = ScratchHome::create();
    const Markers markers;
    if (row.makes_immutable_files && !can_make_immutable(tmp.path()))
        GTEST_SKIP() << "setting the immutable attribute needs CAP_LINUX_IMMUTABLE and a file system that has it";

    const fs::path junit = row.ending == Ending::junit_unwritable ? reports.path() / "missing" / "junit.xml"
                                                                  : reports.path() / "junit.xml";
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--format", format, "--color", "never", "--junit", junit.string()});
    const Ended ended = run_to_end(row, suite_command(row.fault, args, tmp.path(), markers.path()), markers);
    SCOPED_TRACE("suite output:\n" + ended.out.substr(0, 20000) + "\nsuite errors:\n" + ended.err.substr(0, 4000));

    EXPECT_EQ(ended.code, row.exit_code);
    if (row.ending == Ending::junit_unwritable || row.ending == Ending::stdout_full) {
        EXPECT_NE(ended.err.find("\nThe run counts as failed.\n"), std::string::npos)
            << "a report that could not be written is named on standard error";
    }

    if (row.ending != Ending::stdout_full) {
        if (format == "json") {
            expect_json_agrees(row, ended.out, ended.code);
        } else {
            const std::string verdict = ended.code == 0 ? "\ntest result: ok. " : "\ntest result: FAILED. ";
            EXPECT_NE(ended.out.find(verdict), std::string::npos);
            if (format == "pretty")
                EXPECT_NE(ended.out.find(row.pretty), std::string::npos) << "the report does not say: " << row.pretty;
            else
                EXPECT_NE(terse_cases(ended.out).find(row.terse), std::string::npos)
                    << "no '" << row.terse << "' among the cases: " << terse_cases(ended.out);
        }
    }

    if (row.junit.empty()) {
        EXPECT_FALSE(fs::exists(junit));
    } else {
        const std::string xml = read_file(junit);
        EXPECT_NE(xml.find(row.junit), std::string::npos) << "the JUnit file does not say: " << row.junit << "\n" << xml;
        const bool red = xml.find("<failure ") != std::string::npos || xml.find("<error ") != std::string::npos;
        EXPECT_EQ(red, ended.code != 0) << xml;
        EXPECT_EQ(xml.find("failures=\"0\" errors=\"0\"") == std::string::npos, ended.code != 0) << xml;
        EXPECT_EQ(junit_schema_problems(junit), "");
    }

    EXPECT_EQ(markers.survivors(), std::vector<std::string>{}) << "processes left running";
    if (row.makes_immutable_files) {
        clear_immutable(tmp.path());
        for (const std::string& name : entries_of(tmp.path()))
            remove_tree(tmp.path() / name);
    }
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{}) << "scratch homes left in " << tmp.path();
}

INSTANTIATE_TEST_SUITE_P(Runs, Outcomes,
                         testing::Combine(testing::ValuesIn(outcome_rows()),
                                          testing::Values("pretty", "terse", "json")),
                         [](const testing::TestParamInfo<std::tuple<OutcomeRow, std::string>>& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace kesh_e2e::e2e
