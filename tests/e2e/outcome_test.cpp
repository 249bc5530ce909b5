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
#include <cctype>
#include <fstream>
#include <map>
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
    junit_disk_full,   // --junit names a file on a full file system, where an earlier run's report stands
    junit_link_to_disk_full,  // --junit names a link, made before the run, to that file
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
    std::size_t hanging_before_signal = 5;  // interrupted once this many hook-check tools hang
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
         "the suite killed:\">"},
        {"leak_untraced", "daemon-untraced", {}, Ending::by_itself, 0, " (not traced to its run)", 'L', "passed",
         "leaked", "", "(not traced to its run)", true},
        {"leftover_home", "immutable-file", {}, Ending::by_itself, 101, " ... ok, LEFT BEHIND: scratch home ", 'E',
         "left_behind", "left_behind", "could not be cleaned up",
         "<error type=\"left behind\" message=\"scratch home ", false, true},
        {"junit_unwritable", "", {}, Ending::junit_unwritable, 101,
         "\nthe run failed: could not write the JUnit report: ", '.', "report_unwritable", "",
         "could not write the JUnit report", ""},
        {"junit_on_a_full_file_system", "", {}, Ending::junit_disk_full, 101,
         "No space left on device; removed ", '.', "report_unwritable", "",
         "junit.xml, the report of an earlier run, so that it is not read as this run's", ""},
        {"junit_linked_into_a_full_file_system", "", {}, Ending::junit_link_to_disk_full, 101,
         "No space left on device; removed ", '.', "report_unwritable", "",
         "junit.xml, the report of an earlier run that ", ""},
        {"stdout_unwritable", "", {}, Ending::stdout_full, 101, "", '.', "", "", "",
         "<error type=\"report unwritable\" message=\"the report could not be written to standard output"},
        {"interruption", "check-hangs", {"--timeout", "0"}, Ending::interrupted, 130,
         "test hook_check_no_messages_returns_empty ... interrupted <", 'I', "interrupted", "stdout",
         "the run was interrupted by SIGINT (2)",
         "<error type=\"interrupted\" message=\"the run was interrupted by SIGINT (2)"},
        // One case at a time: the chain case, first, hangs, and the other six never run.
        {"interruption_before_most_cases_ran", "check-hangs", {"--timeout", "0", "--test-threads", "1"},
         Ending::interrupted, 130, "\n6 selected cases did not run because the run was interrupted\n", 'I',
         "interrupted", "stdout", "6 selected cases did not run",
         "<skipped message=\"not run: the run was interrupted first\"/>", false, false, 1},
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

// A file system too small for any report, mounted at `dir` in a mount
// namespace of its own, so that the mount goes with the suite.
const char* const full_file_system_script =
    "mount -t tmpfs -o size=64k kesh-e2e-full \"$KESH_FULL_DIR\" || exit 90\n"
    "printf '<testsuites failures=\"0\"/>' >\"$KESH_FULL_DIR/junit.xml\"\n"
    "head -c 1048576 /dev/zero >\"$KESH_FULL_DIR/fill\" 2>/dev/null\n"
    "\"$0\" \"$@\"\n"
    "code=$?\n"
    "ls -A \"$KESH_FULL_DIR\" >\"$KESH_FULL_DIR.after\"\n"
    "exit $code\n";

// Whether this process can mount a small file system in a namespace of its own.
bool can_mount_full_file_system(const fs::path& dir) {
    Command probe;
    probe.program = "/usr/bin/unshare";
    probe.args = {"-m", "--propagation", "private", "/bin/sh", "-c", "mount -t tmpfs -o size=64k none \"$0\"",
                  dir.string()};
    try {
        const RunResult run = run_command(probe, "", RunLimits{});
        return run.end == RunEnd::exited && run.code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

Ended run_to_end(const OutcomeRow& row, Command suite, const Markers& markers) {
    if (row.ending == Ending::interrupted) {
        LiveSuite live(suite, markers.path());
        EXPECT_TRUE(live.wait_for_markers(row.hanging_before_signal, "hook-check"))
            << "the suite ended first:\n" << live.out() << live.err();
        live.send(SIGINT);
        const LiveSuite::Ended ended = live.finish();
        EXPECT_EQ(ended.signal, 0);
        return {ended.code, ended.out, ended.err};
    }
    if (row.ending == Ending::junit_disk_full || row.ending == Ending::junit_link_to_disk_full) {
        Command shell;
        shell.program = "/usr/bin/unshare";
        shell.args = {"-m", "--propagation", "private", "/bin/sh", "-c", full_file_system_script,
                      suite.program.string()};
        shell.args.insert(shell.args.end(), suite.args.begin(), suite.args.end());
        shell.env = suite.env;
        suite = shell;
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

std::vector<nlohmann::json> json_events(const std::string& out) {
    std::vector<nlohmann::json> events;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        events.push_back(nlohmann::json::parse(line));
    return events;
}

void expect_json_agrees(const OutcomeRow& row, const std::string& out, int code) {
    const std::vector<nlohmann::json> events = json_events(out);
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

// What the console report counted, in any format.
struct Counted {
    std::size_t passed = 0;  // left behind ones among them
    std::size_t failed = 0;  // interrupted ones among them
    std::size_t ignored = 0;
    std::size_t not_run = 0;
    std::size_t left_behind = 0;  // passed their checks, but something they made could not be cleaned up
};

std::size_t number_before(const std::string& text, std::string_view after) {
    const std::size_t at = text.find(after);
    if (at == std::string::npos)
        return 0;
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])))
        --start;
    return start == at ? 0 : std::stoul(text.substr(start, at - start));
}

Counted counted_by_console(const std::string& format, const std::string& out) {
    Counted counted;
    if (format == "json") {
        for (const nlohmann::json& event : json_events(out)) {
            if (event["type"] == "test" && event.contains("left_behind"))
                ++counted.left_behind;
            if (event["type"] == "suite" && event["event"] != "started") {
                counted.passed = event["passed"];
                counted.failed = event["failed"];
                counted.ignored = event["ignored"];
                counted.not_run = event.value("not_run", 0);
            }
        }
        return counted;
    }
    const std::string summary = out.substr(out.rfind("\ntest result: "));
    counted.passed = number_before(summary, " passed; ");
    counted.failed = number_before(summary, " failed; ");
    counted.ignored = number_before(summary, " ignored; ");
    counted.not_run = number_before(out, " selected cases did not run");
    if (format == "pretty") {
        for (std::size_t at = out.find(" ... ok, LEFT BEHIND"); at != std::string::npos;
             at = out.find(" ... ok, LEFT BEHIND", at + 1))
            ++counted.left_behind;
    } else {
        const std::string cases = terse_cases(out);
        counted.left_behind = static_cast<std::size_t>(std::count(cases.begin(), cases.end(), 'E'));
    }
    return counted;
}

// A reader of the JSON stream that goes by the test events alone, as
// converters of that format to other reports do: a run failed when a test
// failed. Every test the suite announced must end with one event, and the
// events must count what the suite event counts.
void expect_test_events_agree(const std::string& out, int code) {
    const std::vector<nlohmann::json> events = json_events(out);
    ASSERT_FALSE(events.empty());
    std::map<std::string, int> started;
    std::map<std::string, std::vector<std::string>> ended;
    bool any_failed = false;
    std::size_t announced = 0;
    for (const nlohmann::json& event : events) {
        if (event["type"] == "suite" && event["event"] == "started")
            announced = event["test_count"];
        if (event["type"] != "test")
            continue;
        const std::string name = event["name"];
        if (event["event"] == "started") {
            ++started[name];
            continue;
        }
        EXPECT_EQ(started[name], 1) << name << " ended without starting once";
        ended[name].push_back(event["event"]);
        any_failed = any_failed || event["event"] == "failed";
        if (event["event"] == "ignored") {
            EXPECT_FALSE(event.value("message", "").empty()) << name << " is ignored without a reason";
        }
    }
    EXPECT_EQ(any_failed, code != 0) << "a reader of the test events sees another verdict";
    std::map<std::string, std::size_t> by_event;
    for (const auto& [name, ends] : ended) {
        EXPECT_EQ(ends.size(), 1u) << name << " ended more than once";
        EXPECT_EQ(started[name], 1) << name;
        if (name != "kesh-e2e run")
            ++by_event[ends.front()];
    }
    for (const auto& [name, times] : started)
        EXPECT_EQ(ended.count(name), 1u) << name << " started and never ended";
    EXPECT_EQ(ended.size() - ended.count("kesh-e2e run"), announced) << "every announced test ends with an event";
    const Counted counted = counted_by_console("json", out);
    EXPECT_EQ(by_event["ok"], counted.passed);
    EXPECT_EQ(by_event["failed"], counted.failed);
    EXPECT_EQ(by_event["ignored"], counted.ignored + counted.not_run);
}

// The JUnit file as read_junit.py reads it, the way report readers do: the
// same verdict as the exit status, the console's counts (a case that left
// something behind has an error, so it counts as failed there), and every
// message attribute one line that its element's text holds.
void expect_junit_reader_agrees(const fs::path& junit, int code, const Counted* counted) {
    Command reader;
    reader.program = KESH_PYTHON;
    reader.args = {KESH_JUNIT_READER, junit.string()};
    const RunResult run = run_command(reader, "", RunLimits{});
    ASSERT_EQ(run.code, 0) << run.err.bytes;
    const nlohmann::json read = nlohmann::json::parse(run.out.bytes);
    SCOPED_TRACE("the JUnit reader read: " + read.dump());
    const auto& cases = read["cases"];
    EXPECT_EQ(read["bad_messages"], nlohmann::json::array());
    EXPECT_EQ(read["passed_by_totals"], cases["passed"].size());
    EXPECT_EQ(read["totals"]["skipped"], cases["skipped"].size());
    EXPECT_EQ(cases["failed"].empty(), code == 0);
    if (counted == nullptr)
        return;
    std::size_t failed_cases = cases["failed"].size();
    for (const auto& name : cases["failed"])
        failed_cases -= name == "kesh-e2e run" ? 1 : 0;
    EXPECT_EQ(cases["passed"].size(), counted->passed - counted->left_behind);
    EXPECT_EQ(failed_cases, counted->failed + counted->left_behind);
    EXPECT_EQ(cases["skipped"].size(), counted->ignored + counted->not_run);
}

class Outcomes : public testing::TestWithParam<std::tuple<OutcomeRow, std::string>> {};

TEST_P(Outcomes, EveryFormatSaysWhatTheExitStatusSays) {
    const auto& [row, format] = GetParam();
#ifndef KESH_HAVE_SUBREAPER
    if (row.needs_reaper)
        GTEST_SKIP() << "without a reaper a daemon that clears its environment is out of reach (see docs/systems.md)";
#endif
    const ScratchHome tmp = ScratchHome::create();
    const ScratchHome reports = ScratchHome::create();
    const Markers markers;
    if (row.makes_immutable_files && !can_make_immutable(tmp.path()))
        GTEST_SKIP() << "setting the immutable attribute needs CAP_LINUX_IMMUTABLE and a file system that has it";

    fs::path junit = reports.path() / "junit.xml";
    if (row.ending == Ending::junit_unwritable)
        junit = reports.path() / "missing" / "junit.xml";
    const fs::path full = reports.path() / "full";
    const bool full_file_system =
        row.ending == Ending::junit_disk_full || row.ending == Ending::junit_link_to_disk_full;
    if (full_file_system) {
        fs::create_directory(full);
        if (!can_mount_full_file_system(full))
            GTEST_SKIP() << "no small file system can be mounted in a mount namespace of this test's own (unshare -m "
                            "and mount need CAP_SYS_ADMIN)";
        junit = full / "junit.xml";
    }
    if (row.ending == Ending::junit_link_to_disk_full) {
        fs::create_symlink(junit, reports.path() / "junit.xml");
        junit = reports.path() / "junit.xml";
    }
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--format", format, "--color", "never", "--junit", junit.string()});
    Command suite = suite_command(row.fault, args, tmp.path(), markers.path());
    suite.set_env("KESH_FULL_DIR", full.string());
    const Ended ended = run_to_end(row, suite, markers);
    SCOPED_TRACE("suite output:\n" + ended.out.substr(0, 20000) + "\nsuite errors:\n" + ended.err.substr(0, 4000));

    EXPECT_EQ(ended.code, row.exit_code);
    if (full_file_system) {
        // What the file system held once the suite had ended: the filler,
        // and neither the earlier report nor a temporary file. A link stays.
        EXPECT_EQ(read_file(reports.path() / "full.after"), "fill\n");
        EXPECT_EQ(fs::is_symlink(junit), row.ending == Ending::junit_link_to_disk_full);
    }
    if (row.ending != Ending::by_itself && row.ending != Ending::interrupted) {
        EXPECT_NE(ended.err.find("\nThe run counts as failed.\n"), std::string::npos)
            << "a report that could not be written is named on standard error";
    }

    if (row.ending != Ending::stdout_full) {
        if (format == "json") {
            expect_json_agrees(row, ended.out, ended.code);
            expect_test_events_agree(ended.out, ended.code);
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
        EXPECT_FALSE(fs::exists(junit));  // through a link, too
    } else {
        const std::string xml = read_file(junit);
        EXPECT_NE(xml.find(row.junit), std::string::npos) << "the JUnit file does not say: " << row.junit << "\n" << xml;
        const bool red = xml.find("<failure ") != std::string::npos || xml.find("<error ") != std::string::npos;
        EXPECT_EQ(red, ended.code != 0) << xml;
        EXPECT_EQ(xml.find("failures=\"0\" errors=\"0\"") == std::string::npos, ended.code != 0) << xml;
        EXPECT_EQ(junit_schema_problems(junit), "");
        if (row.ending == Ending::stdout_full) {
            expect_junit_reader_agrees(junit, ended.code, nullptr);
        } else {
            const Counted counted = counted_by_console(format, ended.out);
            expect_junit_reader_agrees(junit, ended.code, &counted);
        }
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
