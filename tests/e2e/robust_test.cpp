// Runs whole copies of the suite against a kesh that hangs, shrugs off
// SIGTERM, leaves a process holding its output, or crashes, and interrupts
// the suite while its tools run. Each run gets a private TMPDIR (where the
// suite makes its scratch homes) and a marker directory where every hanging
// tool announces its pid, so a test waits for conditions instead of guessing
// with sleeps, and afterwards can tell that no scratch home and no process
// was left behind.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/scratch_home.h"
#include "process/child_process.h"
#include "tests/e2e/suite_under_test.h"

namespace kesh_e2e::e2e {
namespace {

const std::vector<std::string_view> all_cases{chain, clears, drains, empty, leaves, sets, cache};
// The cases whose first hook-check never returns when hook-check hangs.
const std::set<std::string> hook_check_cases{std::string(chain), std::string(clears), std::string(drains),
                                             std::string(empty), std::string(cache)};

std::set<std::string> as_set(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

// The text of a failed CHECK_EQ (CHECK_EQ_MSG when `message` is not empty).
std::string equality(std::string_view message, int left, int right) {
    std::string text = "assertion `left == right` failed";
    if (!message.empty())
        text += ": " + std::string(message);
    return text + "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
}

// How the suite writes the time limit of these runs.
const std::string limit_text = std::to_string(time_limit_seconds) + "s";

// What the time-limit failure says about a tool that wrote `notice` to
// standard error and nothing to standard output before it hung.
std::string hung_after(std::string_view notice) {
    std::string body(notice);
    body.pop_back();  // the block shows the line without its break
    return "faulty-kesh hook-check did not finish within " + limit_text + "; its process group was killed\n"
           "What it printed until then:\n  stdout: empty\n  stderr (" +
           std::to_string(notice.size()) + " bytes):\n    | " + body;
}

// The transcript's word on a run that the suite ended, `how` being what ended it.
std::string stopped_at_time_limit(std::string_view how) {
    return "  ended: killed by " + std::string(how) +
           ": it did not finish within the time limit of " + limit_text + ", so its process group was stopped (after ";
}

const std::string outlived_headline =
    "faulty-kesh hook-check exited, but something it started kept its standard output or standard error open "
    "past the time limit of " + limit_text + "; its process group was killed\n";

// What every run is held to, whatever else a test looks at: a report that
// reads, TMPDIR empty again and every process that a tool announced gone.
Report check_run_and_leftovers(const std::string& out, const ScratchHome& tmp, const Markers& markers) {
    Report report;
    try {
        report = parse_report(out);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the report does not read: " << error.what();
    }
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{}) << "scratch homes left in " << tmp.path();
    EXPECT_EQ(markers.survivors(), std::vector<std::string>{}) << "tool processes left running";
    return report;
}

// ---- Tools that outlast the time limit, or die by a signal ----

struct Failure {
    std::string case_name;
    std::string_view anchor;  // text in the statement that the failure points at
    std::string message;
    bool whole = true;  // false: the message starts with `message`
};

struct TimeLimitRow {
    std::string name;
    std::string_view fault;
    std::vector<std::string> args;
    std::vector<Failure> failures;
    std::string transcript;  // in each failing case's transcript
    std::map<std::string, std::size_t> announced;  // role -> processes announced
};

void PrintTo(const TimeLimitRow& row, std::ostream* out) { *out << row.name; }

// The same failure for each case that runs hook-check.
std::vector<Failure> every_hook_check(std::string_view anchor, const std::string& message, bool whole = true) {
    std::vector<Failure> failures;
    for (const std::string& name : hook_check_cases)
        failures.push_back({name, anchor, message, whole});
    return failures;
}

std::vector<TimeLimitRow> time_limit_rows() {
    const std::string hanging = "kesh fault: hanging\n";
    const std::string deaf = "kesh fault: hanging, deaf to SIGTERM\n";
    const std::map<std::string, std::size_t> five_hung{{"hook-check", 5}};
    const std::string check_exit = "hook-check should always exit 0";
    const std::string time_limit = std::to_string(time_limit_seconds);
    return {
        {"hang_is_stopped_by_sigterm", "check-hangs", {"--timeout", time_limit},
         every_hook_check("run_hook_check(", hung_after(hanging)), stopped_at_time_limit("SIGTERM (15)"), five_hung},
        {"hang_one_at_a_time", "check-hangs", {"--timeout", time_limit, "--test-threads", "1"},
         every_hook_check("run_hook_check(", hung_after(hanging)), stopped_at_time_limit("SIGTERM (15)"), five_hung},
        {"hang_ignoring_sigterm_is_killed_after_the_grace", "check-hangs-ignoring-term", {"--timeout", time_limit},
         every_hook_check("run_hook_check(", hung_after(deaf)), stopped_at_time_limit("SIGKILL (9)"), five_hung},
        {"hang_ignoring_sigterm_two_at_a_time", "check-hangs-ignoring-term", {"--timeout", time_limit, "--test-threads=2"},
         every_hook_check("run_hook_check(", hung_after(deaf)), stopped_at_time_limit("SIGKILL (9)"), five_hung},
        {"stdout_held_open_after_exit", "check-leaves-stdout-holder", {"--timeout", time_limit},
         every_hook_check("run_hook_check(", outlived_headline, false),
         "  ended: exit code 0, but something it started kept its standard output or standard error open past the "
         "time limit of " + limit_text + ", so its process group was killed (after ",
         {{"hook-check", 5}, {"stdout-holder", 5}}},
        {"death_by_sigsegv_reads_as_code_minus_1", "check-dies-by-sigsegv", {"--timeout", time_limit},
         {{std::string(chain), "check.code", equality("", -1, 0)},
          {std::string(clears), "CHECK_EQ(output.code, 0)", equality("", -1, 0)},
          {std::string(drains), "output.code", equality(check_exit, -1, 0)},
          {std::string(empty), "output.code", equality(check_exit, -1, 0)},
          {std::string(cache), "CHECK_EQ(output.code, 0)", equality("", -1, 0)}},
         "  ended: killed by SIGSEGV (11) (after ",
         {}},
    };
}

class TimeLimits : public testing::TestWithParam<TimeLimitRow> {};

TEST_P(TimeLimits, FailOnlyTheToolsCasesAndLeaveNothing) {
    const TimeLimitRow& row = GetParam();
    const ScratchHome tmp = ScratchHome::create();
    const Markers markers;
    const RunResult run = run_command(suite_command(row.fault, row.args, tmp.path(), markers.path()), "");
    SCOPED_TRACE("suite output:\n" + run.out.bytes + "\nsuite errors:\n" + run.err.bytes);

    EXPECT_EQ(run.code, 101);
    const Report report = check_run_and_leftovers(run.out.bytes, tmp, markers);
    std::set<std::string> failing;
    for (const Failure& failure : row.failures)
        failing.insert(failure.case_name);
    EXPECT_EQ(as_set(report.with_status("FAILED")), failing);
    EXPECT_EQ(report.with_status("ok").size(), all_cases.size() - failing.size());
    EXPECT_EQ(report.status.size(), all_cases.size());
    EXPECT_EQ(report.summary.substr(0, report.summary.find(" finished in")),
              "test result: FAILED. 2 passed; 5 failed; 0 ignored; 0 measured; 0 filtered out;");

    for (const Failure& want : row.failures) {
        SCOPED_TRACE("case " + want.case_name);
        const auto found = report.sections.find(want.case_name);
        ASSERT_NE(found, report.sections.end());
        const Section& got = found->second;
        if (want.whole)
            EXPECT_EQ(got.message, want.message);
        else
            EXPECT_TRUE(got.message.starts_with(want.message)) << got.message;
        EXPECT_EQ(got.file, "cases/hook_chain.cpp");
        EXPECT_NE(case_statement_at(got.line).find(want.anchor), std::string::npos)
            << "line " << got.line << ": " << case_statement_at(got.line);
        EXPECT_NE(got.captured.find(row.transcript), std::string::npos) << got.captured;
    }

    const std::vector<Marker> announced = markers.read();
    std::map<std::string, std::size_t> roles;
    for (const Marker& marker : announced)
        ++roles[marker.role];
    EXPECT_EQ(roles, row.announced);
}

INSTANTIATE_TEST_SUITE_P(Faults, TimeLimits, testing::ValuesIn(time_limit_rows()),
                         [](const testing::TestParamInfo<TimeLimitRow>& info) { return info.param.name; });

// ---- Interrupting the suite while its tools run ----

std::string status_line_start(std::string_view name, std::string_view status) {
    return "test " + std::string(name) + " ... " + std::string(status) + " <";
}

struct InterruptRow {
    std::string name;
    std::string_view fault;
    int signal;
    std::vector<std::string> args;
    std::string_view role;                   // of the announced processes to wait for
    std::size_t announced;                   // how many, before the signal
    std::string_view ended;                  // announced processes that must have exited by then
    std::vector<std::string_view> finished;  // cases to see pass before the signal
    std::set<std::string> interrupted;
    std::size_t not_run;
    std::string transcript;  // how each interrupted run ended
};

void PrintTo(const InterruptRow& row, std::ostream* out) { *out << row.name; }

std::vector<InterruptRow> interrupt_rows() {
    const std::vector<std::string> no_limit{"--timeout", "0"};
    const std::string by_term = "  ended: killed by SIGTERM (15): the run was interrupted, so its process group was stopped";
    return {
        // All at once: the idle cases pass first, the five hook-check ones hang.
        {"sigint_while_five_tools_hang", "check-hangs", SIGINT, no_limit, "hook-check", 5, "", {leaves, sets},
         hook_check_cases, 0, by_term},
        {"sigterm_while_five_tools_hang", "check-hangs", SIGTERM, no_limit, "hook-check", 5, "", {leaves, sets},
         hook_check_cases, 0, by_term},
        {"sighup_while_five_tools_hang", "check-hangs", SIGHUP, no_limit, "hook-check", 5, "", {leaves, sets},
         hook_check_cases, 0, by_term},
        {"sigquit_while_five_tools_hang", "check-hangs", SIGQUIT, no_limit, "hook-check", 5, "", {leaves, sets},
         hook_check_cases, 0, by_term},
        // The stop goes on to SIGKILL after the grace.
        {"sigint_while_tools_ignore_sigterm", "check-hangs-ignoring-term", SIGINT, no_limit, "hook-check", 5, "",
         {leaves, sets}, hook_check_cases, 0,
         "  ended: killed by SIGKILL (9): the run was interrupted, so its process group was stopped"},
        // The tools have exited; what they left holds their output open.
        {"sigint_while_stdout_holders_run", "check-leaves-stdout-holder", SIGINT, no_limit, "stdout-holder", 5,
         "hook-check", {leaves, sets}, hook_check_cases, 0,
         "  ended: exit code 0: the run was interrupted, so its process group was stopped"},
        // The first case in name order is the chain; the other six never start.
        {"sigint_one_at_a_time", "check-hangs", SIGINT, {"--timeout", "0", "--test-threads", "1"}, "hook-check", 1, "",
         {}, {std::string(chain)}, 6, by_term},
    };
}

class Interruption : public testing::TestWithParam<InterruptRow> {};

TEST_P(Interruption, StopsTheToolsReportsAndCleansUp) {
    const InterruptRow& row = GetParam();
    const ScratchHome tmp = ScratchHome::create();
    const ScratchHome reports = ScratchHome::create();
    const Markers markers;
    const fs::path junit = reports.path() / "junit.xml";
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--junit", junit.string()});

    LiveSuite suite(suite_command(row.fault, args, tmp.path(), markers.path()), markers.path());
    std::vector<std::string> passed;
    for (std::string_view name : row.finished)
        passed.push_back(status_line_start(name, "ok"));
    ASSERT_TRUE(suite.wait_for_markers(row.announced, row.role) && suite.wait_for_stdout(passed))
        << "the suite ended first:\n" << suite.out() << suite.err();
    if (!row.ended.empty())
        markers.wait_until_ended(row.ended);
    suite.send(row.signal);
    const LiveSuite::Ended ended = suite.finish();
    SCOPED_TRACE("suite output:\n" + ended.out + "\nsuite errors:\n" + ended.err);

    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.code, 128 + row.signal);
    const std::map<int, std::string> notices{{SIGINT, "interrupted"}, {SIGTERM, "terminated"}, {SIGHUP, "hung up"},
                                             {SIGQUIT, "quit"}};
    EXPECT_NE(ended.err.find("\nkesh-e2e: " + notices.at(row.signal) + "; stopping the running tools"),
              std::string::npos);
    const Report report = check_run_and_leftovers(ended.out, tmp, markers);
    EXPECT_EQ(markers.count(row.role), row.announced);

    EXPECT_EQ(report.running, all_cases.size());
    EXPECT_EQ(as_set(report.with_status("interrupted")), row.interrupted);
    EXPECT_EQ(report.with_status("ok").size(), row.finished.size());
    EXPECT_EQ(report.with_status("FAILED"), std::vector<std::string>{});
    EXPECT_EQ(report.not_run, row.not_run);
    EXPECT_EQ(report.status.size() + report.not_run, all_cases.size());
    EXPECT_EQ(as_set(report.failure_list), row.interrupted);
    for (const std::string& name : row.interrupted) {
        SCOPED_TRACE("case " + name);
        const auto found = report.sections.find(name);
        ASSERT_NE(found, report.sections.end());
        EXPECT_TRUE(found->second.interrupted);
        EXPECT_NE(found->second.captured.find(row.transcript + " (after "), std::string::npos)
            << found->second.captured;
    }
    EXPECT_TRUE(report.summary.starts_with("test result: FAILED. " + std::to_string(row.finished.size()) +
                                           " passed; " + std::to_string(row.interrupted.size()) + " failed; "))
        << report.summary;

    EXPECT_EQ(junit_schema_problems(junit), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interruption, testing::ValuesIn(interrupt_rows()),
                         [](const testing::TestParamInfo<InterruptRow>& info) { return info.param.name; });

// A second signal while the first stop waits out the grace of tools that
// ignore SIGTERM: the suite ends at once, with the first signal's status,
// and still leaves neither a scratch home nor a tool process, also when the
// tools keep writing into their homes until they die.
class SecondInterrupt : public testing::TestWithParam<std::pair<std::string_view, int>> {};

TEST_P(SecondInterrupt, EndsAtOnceAndStillCleansUp) {
    const auto [fault, second] = GetParam();
    const ScratchHome tmp = ScratchHome::create();
    const Markers markers;
    LiveSuite suite(suite_command(fault, {"--timeout", "0"}, tmp.path(), markers.path()), markers.path());
    ASSERT_TRUE(suite.wait_for_markers(5) &&
                suite.wait_for_stdout({status_line_start(leaves, "ok"), status_line_start(sets, "ok")}))
        << "the suite ended first:\n" << suite.out() << suite.err();
    suite.send(SIGINT);
    ASSERT_TRUE(suite.wait_for_stderr("kesh-e2e: interrupted;")) << suite.err();
    suite.send(second);
    const LiveSuite::Ended ended = suite.finish();
    SCOPED_TRACE("suite output:\n" + ended.out + "\nsuite errors:\n" + ended.err);

    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.code, 130);
    EXPECT_NE(ended.err.find("\nkesh-e2e: stopping at once\n"), std::string::npos);
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{}) << "scratch homes left in " << tmp.path();
    EXPECT_EQ(markers.survivors(), std::vector<std::string>{}) << "tool processes left running";
    // Nothing can bring a home back once every tool is gone.
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{}) << "a scratch home came back in " << tmp.path();
}

INSTANTIATE_TEST_SUITE_P(
    Tools, SecondInterrupt,
    testing::Values(std::pair<std::string_view, int>{"check-hangs-ignoring-term", SIGINT},
                    std::pair<std::string_view, int>{"check-hangs-haunting-home", SIGINT},
                    std::pair<std::string_view, int>{"check-hangs-haunting-home", SIGHUP}),
    [](const testing::TestParamInfo<std::pair<std::string_view, int>>& info) {
        std::string name(info.param.first);
        std::replace(name.begin(), name.end(), '-', '_');
        return name + (info.param.second == SIGINT ? "_then_sigint" : "_then_sighup");
    });

// ---- A suite killed outright ----

// What the next run finds in the temporary directory besides what the killed
// run left: a directory of another program that happens to be named like a
// home, one that looks like a home but names no run, and the home of a run
// that still goes on (this process). It names the second and touches none.
void plant_strangers(const fs::path& tmp) {
    fs::create_directories(tmp / ".tmpOther1" / "data");
    fs::create_directories(tmp / ".tmpNoPerc" / ".claude");
    std::ofstream(tmp / ".tmpNoPerc" / ".claude" / "LIVE_AGENT_IDS.json") << R"({"ids":[],"last_used":""})";
    const fs::path live = tmp / ".tmpLiveRn";
    fs::create_directories(live / ".claude");
    fs::create_directories(live / ".qen" / "keshery" / "live-agent");
    std::ofstream(live / ".claude" / "LIVE_AGENT_IDS.json") << R"({"ids":[],"last_used":""})";
    std::ofstream(live / ".claude" / "settings.json") << R"({"env":{"KESH":"/k","LIVE":"/k live"},"hooks":{}})";
    std::ofstream(live / ".qen" / "keshery" / "live-agent" / "info.json")
        << R"({"kesh_id":"live-agent","started":"12:00:00 PDT","mode":"listen","pid":)" << ::getpid()
        << R"(,"session_id":"s","state":"listener"})";
}

class KilledSuite : public testing::TestWithParam<std::size_t> {};

TEST_P(KilledSuite, LeavesHomesThatTheNextRunRemovesAndNames) {
    const std::size_t threads = GetParam();
    const ScratchHome tmp = ScratchHome::create();
    const Markers markers;
    std::vector<std::string> args{"--timeout", "0"};
    if (threads != 0)
        args.insert(args.end(), {"--test-threads", std::to_string(threads)});
    // Only the cases that hang are selected, so that what the kill leaves
    // does not depend on how far the others got; one at a time, only the
    // first of them runs.
    std::vector<std::string> killed_args = args;
    killed_args.push_back("--exact");
    killed_args.insert(killed_args.end(), hook_check_cases.begin(), hook_check_cases.end());
    const std::size_t hanging = threads == 1 ? 1 : hook_check_cases.size();
    {
        LiveSuite suite(suite_command("check-hangs", killed_args, tmp.path(), markers.path()), markers.path());
        ASSERT_TRUE(suite.wait_for_markers(hanging)) << "the suite ended first:\n" << suite.out() << suite.err();
        suite.send(SIGKILL);
        EXPECT_EQ(suite.finish().signal, SIGKILL);
    }
    // Nothing stops the killed suite's tools: the test does.
    for (const Marker& marker : markers.read())
        ::kill(marker.pid, SIGKILL);
    EXPECT_EQ(markers.survivors(), std::vector<std::string>{});
    // Each hanging case's home and the temporary directory beside it.
    const std::vector<std::string> left = entries_of(tmp.path());
    ASSERT_EQ(left.size(), 2 * hanging) << testing::PrintToString(left);
    plant_strangers(tmp.path());

    const RunResult next = run_suite(suite_command("", args, tmp.path(), markers.path()));
    SCOPED_TRACE("next run's errors:\n" + next.err.bytes);
    EXPECT_EQ(next.code, 0) << next.out.bytes;
    std::vector<std::string> lines;
    std::istringstream err(next.err.bytes);
    for (std::string line; std::getline(err, line);)
        lines.push_back(line);
    std::vector<std::string> expected;
    for (const std::string& name : left) {
        const bool home = !name.ends_with("-tmp");
        expected.push_back("kesh-e2e: removed " + std::string(home ? "scratch home " : "temporary directory ") +
                           (tmp.path() / name).string() + ", left by a run of the suite (process {pid}) that no longer runs");
    }
    expected.push_back("kesh-e2e: left " + (tmp.path() / ".tmpNoPerc").string() +
                       ", which looks like a scratch home of this suite, but its .claude/settings.json is not the one "
                       "the suite writes; if no run of the suite uses it, remove it (rm -rf --one-file-system " +
                       (tmp.path() / ".tmpNoPerc").string() + ")");
    std::sort(expected.begin(), expected.end());
    for (std::string& line : lines) {
        const std::size_t at = line.find("(process ");
        if (at != std::string::npos)
            line.replace(at + 9, line.find(')', at) - at - 9, "{pid}");
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(entries_of(tmp.path()), (std::vector<std::string>{".tmpLiveRn", ".tmpNoPerc", ".tmpOther1"}));
    for (const char* name : {".tmpLiveRn", ".tmpNoPerc", ".tmpOther1"})
        fs::remove_all(tmp.path() / name);
}

INSTANTIATE_TEST_SUITE_P(Threads, KilledSuite, testing::Values(std::size_t{0}, std::size_t{1}),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return info.param == 0 ? std::string("at_the_default") : std::string("at_one_thread");
                         });

// ---- What a failing case shows ----

// `text` as the transcript writes it: quoted only where a shell would need it.
std::string shell_word(const std::string& text) {
    const bool plain = text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "_-./:=@%+,") == std::string::npos;
    return plain ? text : "'" + text + "'";
}

// The scratch home that a section lists, checked to be a fresh one in `tmp`
// and followed by at least one entry; empty when there is none.
fs::path listed_home(const std::string& captured, const fs::path& tmp) {
    const std::string head = "scratch home ";
    const std::string tail = " when the case failed:\n";
    const std::size_t at = captured.find(head);
    const std::size_t end = at == std::string::npos ? at : captured.find(tail, at);
    if (end == std::string::npos)
        return {};
    const fs::path home = captured.substr(at + head.size(), end - at - head.size());
    const std::string name = home.filename().string();
    const std::string_view listing = std::string_view(captured).substr(end + tail.size());
    if (home.parent_path() != tmp || name.size() != 10 || !name.starts_with(".tmp") || !listing.starts_with("  ") ||
        listing.starts_with("  (empty)"))
        return {};
    return home;
}

struct SessionOf {
    std::string_view case_name;
    std::string_view session;
};

TEST(FailureSections, ShowTheToolRunsAndTheScratchHomeOfFailedCasesOnly) {
    const ScratchHome tmp = ScratchHome::create();
    const ScratchHome reports = ScratchHome::create();
    const Markers markers;
    const fs::path junit = reports.path() / "junit.xml";
    const RunResult run =
        run_command(suite_command("check-exit-3", {"--junit", junit.string()}, tmp.path(), markers.path()), "");
    SCOPED_TRACE("suite output:\n" + run.out.bytes + "\nsuite errors:\n" + run.err.bytes);
    EXPECT_EQ(run.code, 101);
    const Report report = check_run_and_leftovers(run.out.bytes, tmp, markers);
    ASSERT_EQ(as_set(report.with_status("FAILED")), hook_check_cases);

    const std::string hook_check_command = "  command: " + shell_word(KESH_FAULTY_TOOL) + " hook-check\n";
    for (const SessionOf& failed : {SessionOf{chain, "test-session-chain-007"}, SessionOf{clears, "test-session-idle-003"},
                                    SessionOf{drains, "test-session-msg-002"}, SessionOf{empty, "test-session-empty-001"},
                                    SessionOf{cache, "test-session-cache-006"}}) {
        SCOPED_TRACE("case " + std::string(failed.case_name));
        const auto found = report.sections.find(std::string(failed.case_name));
        ASSERT_NE(found, report.sections.end());
        const std::string& captured = found->second.captured;
        const std::size_t run_at = captured.rfind("──── tool run ────\n" + hook_check_command);
        ASSERT_NE(run_at, std::string::npos) << captured;
        const std::string_view hook_run = std::string_view(captured).substr(run_at);
        const fs::path home = listed_home(captured, tmp.path());
        ASSERT_FALSE(home.empty()) << captured;
        for (const std::string& part :
             {"  environment: inherited, with\n    HOME=" + shell_word(home.string()) + "\n",
              "    KESH_SESSION_ID=" + std::string(failed.session) + "\n", std::string("  ended: exit code 3 (after "),
              std::string("──── end of tool run ────\n")})
            EXPECT_NE(hook_run.find(part), std::string_view::npos) << part;
        // The tool run comes before the listing of what it left.
        EXPECT_LT(run_at, captured.find("scratch home "));
    }
    // The chain's deliver passed before its hook-check failed; its run is shown too.
    EXPECT_NE(report.sections.at(std::string(chain)).captured.find(" deliver chain-agent test-sender\n"), std::string::npos);

    // The passing cases have no section, and their runs appear nowhere.
    for (std::string_view passed : {leaves, sets}) {
        EXPECT_EQ(report.sections.count(std::string(passed)), 0u);
        EXPECT_EQ(report.status.at(std::string(passed)), "ok");
    }
    EXPECT_EQ(run.out.bytes.find("test-session-idle-004"), std::string::npos);
    EXPECT_EQ(run.out.bytes.find("test-session-idle-drain-005"), std::string::npos);

    EXPECT_EQ(junit_schema_problems(junit), "");
}

}  // namespace
}  // namespace kesh_e2e::e2e
