/*
 * Runs the suite runner inside the test process on small tables of fake cases and checks what it
 * prints, the status it gives and the events it writes. Many tests go through run(), which calls
 * run_suite with string streams, replaces times by T and hands back status, output and errors;
 * others call run_suite or run_cases directly to set what run() fixes. The names, positions and
 * number of the fake cases are part of the expected texts. The flaky case counts its calls in a
 * global, which is reset before each run that uses it.
 */
#include <gtest/gtest.h>

#include "cases/hook_chain_cases.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>
#include <unistd.h>
#include <system_error>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "check/case_context.h"
#include "check/check.h"
#include "runner/console_report.h"
#include "runner/program.h"
#include "process/landlock_rules.h"
#include "runner/jail_state.h"
#include "runner/runner.h"
#include "runner/scheduler.h"
#include "tests/support/on_windows.h"
#include "tests/support/temporary_directory.h"

namespace kesh_e2e {
namespace {

void passes() { this_case().log("quiet success\n"); }
// Logs before it fails, so that tests can see captured output placed ahead of the failure. The
// constant below the function counts back exactly two lines to the check, so no line may be put
// between the check and the constant.
void fails_check() {
    this_case().log("diagnostic line\n");
    CHECK_EQ_MSG(7, 0, "should be zero");
}
constexpr int fails_check_line = __LINE__ - 2;  // the CHECK_EQ_MSG above, which the report names
void throws_runtime_error() { throw std::runtime_error("disk on fire"); }
void throws_int() { throw 42; }

// The name need not match the function's. The column span is worked out from the name:
// alpha_passes has 12 characters, so it runs from 6 to 18. A case that throws is reported at the
// start position given here, as in cases/fake.cpp:30:6.
constexpr CaseEntry entry(std::string_view name, void (*function)(), std::uint32_t line) {
    CaseEntry e;
    e.name = name;
    e.source_file = "cases/fake.cpp";
    e.start_line = e.end_line = line;
    e.start_column = 6;
    e.end_column = static_cast<std::uint32_t>(6 + name.size());
    e.function = function;
    return e;
}

// One case passes and three fail, and the tests write these numbers into the expected summaries,
// such as 3 filtered out when alpha is chosen. Each name contains the letter a, so the filter a
// selects the whole table and --skip a empties it.
const std::array<CaseEntry, 4> fake_table{{
    entry("alpha_passes", &passes, 10),
    entry("beta_fails", &fails_check, 20),
    entry("gamma_throws", &throws_runtime_error, 30),
    entry("delta_throws_int", &throws_int, 40),
}};

// A stress check that fails, saying the load and the seed it was handed.
void reports_its_plan() {
    const CaseSettings& settings = this_case().settings();
    fail("scale " + std::to_string(settings.stress_scale) + ", seed " + std::to_string(settings.stress_seed),
         std::source_location::current());
}

const std::array<CaseEntry, 1> fake_stress_table{{entry("stress_reports_its_plan", &reports_its_plan, 50)}};

// The kesh these runs check by default: any program that exists, since the
// runner refuses a default kesh that does not, and the fake cases never start it.
const std::string fake_tool = test::on_windows ? "C:/windows/system32/cmd.exe" : "/bin/sh";

struct SuiteRun {
    int status;
    std::string out;
    std::string err;
};

// search_path stands in for the PATH, so a test can try lookups without changing the environment.
// The first false turns off the colour a terminal would get; an argument such as --color=always
// still brings it. The streams are local, so runs do not see one another's output.
SuiteRun run(std::vector<std::string_view> args, CaseTable table = fake_table, std::string search_path = {},
             const std::string& default_tool = fake_tool) {
    std::ostringstream out, err;
    int status = exit_status(run_suite(table, default_tool, "kesh-e2e", args, {out, err, false, false, search_path}));
    // Durations differ from run to run; everything else must not.
    std::string text = std::regex_replace(out.str(), std::regex(R"(<\d+\.\d{3}s>)"), "<T>");
    // Case times look like <0.012s> and the total like 0.01s without brackets, so each needs a
    // pattern of its own. JSON times are plain numbers and pass through unchanged.
    text = std::regex_replace(text, std::regex(R"(finished in \d+\.\d\ds)"), "finished in T");
    return {status, text, err.str()};
}

// The line under "running" that names the jail of a default run here.
std::string jail_line() { return decide_jail(SandboxChoice::automatic, jail_reach()).line; }

TEST(Runner, AllPassingIsOkAndExitsZero) {
    SuiteRun r = run({"alpha"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "\nrunning 1 test against " + fake_tool + "\n" + jail_line() + "\ntest alpha_passes ... ok <T>\n\n"
              "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 3 filtered out; finished in T\n\n");
}

TEST(Runner, StressAddsItsChecksAfterTheCasesAndHandsThemTheirPlan) {
    // run() has no parameter for a second table, so this calls run_suite itself. Times are not
    // replaced here, and the checks below keep to text that has none.
    auto with_stress_table = [](std::vector<std::string_view> args) {
        std::ostringstream out, err;
        const int status =
            exit_status(run_suite(fake_table, fake_tool, "kesh-e2e", args, {out, err}, fake_stress_table));
        return std::pair{status, out.str()};
    };
    EXPECT_EQ(with_stress_table({"--list"}).second, run({"--list"}).out);
    EXPECT_EQ(with_stress_table({"--list", "--stress"}).second,
              "alpha_passes: test\nbeta_fails: test\ngamma_throws: test\ndelta_throws_int: test\n"
              "stress_reports_its_plan: test\n\n5 tests, 0 benchmarks\n");
    // The filter leaves out the four ordinary cases and keeps the stress check, whose failure text
    // repeats the scale 7 and seed 99 given in the two option forms.
    const auto [status, out] = with_stress_table({"--stress", "stress_", "--stress-scale=7", "--stress-seed", "99"});
    EXPECT_EQ(status, 101);
    EXPECT_NE(out.find("\nscale 7, seed 99\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 failed; 0 ignored; 0 measured; 4 filtered out"), std::string::npos) << out;
}

TEST(Runner, FailuresAreReportedWithPositionMessageAndCapturedOutput) {
    SuiteRun r = run({"--test-threads", "1"});
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.out.find("test alpha_passes ... ok <T>\n"), std::string::npos);
    EXPECT_NE(r.out.find("test beta_fails ... FAILED <T>\n"), std::string::npos);
    EXPECT_EQ(r.out.find("quiet success"), std::string::npos) << "a passing case's output is not shown";
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("---- beta_fails stdout ----\ndiagnostic line\ncase 'beta_fails' failed at "
                          "tests/runner/runner_test.cpp:" + std::to_string(fails_check_line) +
                          ":\\d+:\nassertion `left == right` failed: should be zero\n  left: 7\n right: 0\n\n")));
    EXPECT_NE(r.out.find("case 'gamma_throws' failed at cases/fake.cpp:30:6:\n" + std::string(setup_failure_text) +
                         ": disk on fire\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("case 'delta_throws_int' failed at cases/fake.cpp:40:6:\n"
                         "the case threw an exception of unknown type\n"),
              std::string::npos);
    // Sorted by name: delta_throws_int stands before gamma_throws, though the table has them the
    // other way round.
    EXPECT_NE(r.out.find("\nfailures:\n    beta_fails\n    delta_throws_int\n    gamma_throws\n"), std::string::npos);
    EXPECT_NE(r.out.find("\ntest result: FAILED. 1 passed; 3 failed; 0 ignored; 0 measured; 0 filtered out; "
                         "finished in T\n\n"),
              std::string::npos);
}

TEST(Runner, OutcomesDoNotDependOnHowManyCasesRunAtOnce) {
    // Cases that run at once can finish in any order, so the result lines are pulled out and
    // sorted before two runs are compared.
    auto failed_lines = [](const std::string& out) {
        std::vector<std::string> lines;
        std::regex line(R"(test (\w+) \.\.\. (ok|FAILED))");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
            lines.push_back((*it)[0]);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    SuiteRun one = run({"--test-threads=1"});
    SuiteRun many = run({"--test-threads=8"});
    EXPECT_EQ(failed_lines(one.out), failed_lines(many.out));
    EXPECT_EQ(one.status, many.status);
}

TEST(Runner, ListSharesTheSelection) {
    SuiteRun all = run({"--list"});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.out,
              "alpha_passes: test\nbeta_fails: test\ngamma_throws: test\ndelta_throws_int: test\n\n"
              "4 tests, 0 benchmarks\n");
    EXPECT_EQ(run({"--list", "beta", "--skip", "gamma"}).out, "beta_fails: test\n\n1 test, 0 benchmarks\n");
    // These are real cases, only listed here. The whole output is compared, so another case with
    // hook_idle in its name has to be added to the expected text.
    EXPECT_EQ(run({"--list", "hook_idle"}, hook_chain_cases()).out,
              "hook_idle_leaves_messages_for_poll: test\nhook_idle_sets_idle_ready: test\n\n2 tests, 0 benchmarks\n");
}

TEST(Runner, InvalidCommandLineExits101WithOneLine) {
    SuiteRun r = run({"--test-threads", "zero"});
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, "error: option '--test-threads' must be a whole number of at least 1, got 'zero'; "
                     "'kesh-e2e --help' lists the options\n");
    SuiteRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: kesh-e2e"), std::string::npos);
}

TEST(Runner, VersionNamesTheSuiteAndItsDefaultKesh) {
    SuiteRun r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    // regex_match needs the pattern to cover the whole output, and since .+ stops at a line break,
    // the jail must fit on one line. The tool's path is text, not a pattern, so its dots and
    // backslashes are escaped first: the dot in cmd.exe must match a dot and nothing else.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("kesh-e2e \\d+\\.\\d+\\.\\d+ \\((linux|macos|windows)-(x86_64|arm64)\\)\n"
                                                   "checks by default: " +
                                                   std::regex_replace(fake_tool, std::regex(R"([.\\])"), R"(\$&)") +
                                                   "\njail: .+\n")))
        << r.out;
}

// A selection of no case passes by default (every case that ran passed);
// --no-tests warns or fails, naming the filters, for a CI script's typo.
TEST(Runner, NoTestsDecidesWhatAnEmptySelectionMeans) {
    struct Row {
        std::vector<std::string_view> args;
        int status;
        std::string err;
        bool report;  // whether the cases' report is printed
    };
    // The selection is emptied in different ways: alpha is no full name under --exact,
    // alpha_passes also contains the skipped pass, and --skip a matches the whole table. The last
    // row shows that --no-tests fail changes nothing once a case is selected.
    const std::vector<Row> rows = {
        {{"nosuch"}, 0, "", true},
        {{"--no-tests", "pass", "nosuch"}, 0, "", true},
        {{"--no-tests=warn", "nosuch", "other"},
         0,
         "warning: no case matches the filters 'nosuch', 'other'; '--list' shows the cases\n",
         true},
        {{"--no-tests", "fail", "--exact", "alpha"},
         101,
         "error: no case matches exactly the filters 'alpha'; '--list' shows the cases\n",
         false},
        {{"--no-tests", "fail", "alpha", "--skip", "pass"},
         101,
         "error: no case matches the filters 'alpha' with --skip 'pass'; '--list' shows the cases\n",
         false},
        {{"--no-tests", "fail", "--skip", "a"},
         101,
         "error: no case is left once --skip 'a' leaves out the rest; '--list' shows the cases\n",
         false},
        {{"--no-tests", "fail", "alpha"}, 0, "", true},
    };
    for (const Row& row : rows) {
        const SuiteRun r = run(row.args);
        EXPECT_EQ(r.status, row.status) << ::testing::PrintToString(row.args);
        EXPECT_EQ(r.err, row.err) << ::testing::PrintToString(row.args);
        // Under warn the empty selection still gets its report; under fail the run ends before one
        // is printed.
        EXPECT_EQ(r.out.find("test result:") != std::string::npos, row.report) << r.out;
    }
}

TEST(Runner, ReportTimeEndsWithTheSlowestCases) {
    SuiteRun r = run({"--report-time", "a"});
    EXPECT_TRUE(std::regex_search(r.out, std::regex("finished in T\nslowest: (\\w+ <T>, ){2}\\w+ <T>\n\n$"))) << r.out;
    EXPECT_EQ(run({"a"}).out.find("slowest:"), std::string::npos);

    // Slowest first, ignored cases left out, equal times in the order of their names.
    std::vector<CaseResult> results(5);
    // Each pair is an index into fake_table and a time in milliseconds. The 99 ms result is marked
    // ignored below and drops out despite being the longest; the two at 16 ms are settled by name,
    // delta before gamma; alpha at 5 ms falls off the end, as the line stops at three.
    const std::array<std::pair<std::size_t, int>, 5> order{{{0, 5}, {1, 30}, {2, 16}, {3, 16}, {0, 99}}};
    for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].entry = &fake_table[order[i].first];
        results[i].duration = std::chrono::milliseconds(order[i].second);
        results[i].outcome = i == 4 ? Outcome::ignored : Outcome::passed;
    }
    EXPECT_EQ(slowest_line(results),
              "slowest: beta_fails <0.030s>, delta_throws_int <0.016s>, gamma_throws <0.016s>");
    EXPECT_EQ(slowest_line({}), "");
}

TEST(Runner, QuietPrintsOneCharacterPerCase) {
    SuiteRun r = run({"--quiet", "--test-threads=1", "alpha", "beta"});
    EXPECT_EQ(r.status, 101);
    // One thread keeps the marks in table order: a dot for alpha, F for beta. The final f is the
    // first letter of the part that follows, which is not compared further.
    const std::string head = "\nrunning 2 tests against " + fake_tool + "\n" + jail_line() + "\n.F\n\nf";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
}

TEST(Runner, ColourOnlyWhenAskedOrOnATerminal) {
    std::ostringstream out, err;
    std::vector<std::string_view> args{"alpha"};
    // The third member is true here, where run() passes false; this is what turns colour on with
    // no option given.
    run_suite(fake_table, fake_tool, "kesh-e2e", args, {out, err, true});
    EXPECT_NE(out.str().find("\x1b[32mok\x1b[0m"), std::string::npos);
    // The comparison with false makes this mean that the escape was found, so --color=always works
    // where the third member is false.
    EXPECT_EQ(run({"alpha", "--color=always"}).out.find("\x1b[32m") == std::string::npos, false);
    std::ostringstream plain;
    std::vector<std::string_view> never{"alpha", "--color", "never"};
    run_suite(fake_table, fake_tool, "kesh-e2e", never, {plain, err, true});
    EXPECT_EQ(plain.str().find('\x1b'), std::string::npos);
}

TEST(Runner, NocaptureWritesCaseOutputAsItHappens) {
    SuiteRun r = run({"--nocapture", "--test-threads=1", "alpha", "beta"});
    EXPECT_NE(r.out.find("\ndiagnostic line\n"), std::string::npos) << r.out;
    // The output has to stand before the case's own result line, which shows it was written during
    // the run and not with the failures at the end.
    EXPECT_LT(r.out.find("diagnostic line\n"), r.out.find("test beta_fails ... FAILED"));
    EXPECT_EQ(r.out.find("[alpha_passes]"), std::string::npos) << "one case at a time needs no labels";

    // With cases running at once, every line says whose it is.
    SuiteRun parallel = run({"--nocapture", "--test-threads=2", "alpha", "beta"});
    EXPECT_NE(parallel.out.find("[alpha_passes] quiet success\n"), std::string::npos) << parallel.out;
    EXPECT_NE(parallel.out.find("[beta_fails] diagnostic line\n"), std::string::npos) << parallel.out;
    EXPECT_EQ(parallel.out.find("\nquiet success"), std::string::npos) << parallel.out;
}

TEST(Runner, AReportThatCannotBeWrittenFailsTheRun) {
    std::ostringstream out, err;
    out.setstate(std::ios::badbit);  // as standard output does on a full disk
    std::vector<std::string_view> args{"alpha"};
    // The selected case passes, so the end can only come from the failed write. The test reads the
    // end value itself, because exit_status would give just a number.
    EXPECT_EQ(run_suite(fake_table, fake_tool, "kesh-e2e", args, {out, err, false}).end, SuiteEnd::report_unwritable);
    EXPECT_NE(err.str().find("the report could not be written"), std::string::npos) << err.str();
}

void leaves_a_home_behind() { this_case().note_leftover("scratch home /tmp/.tmpX could not be removed: busy"); }

void prints_escapes() {
    // The bytes c2 9b are UTF-8 for the control character U+009B. The literal is split after them
    // because a hex escape takes in each hex digit that follows, and would swallow the 1 of 1m.
    this_case().log("tool said \x1b[2J\r\xc2\x9b" "1m\n");
    CHECK_MSG(false, "got: {}", "\x1b[H\rtest result: ok.");
}

const std::array<CaseEntry, 2> untidy_table{{
    entry("leaves_a_home", &leaves_a_home_behind, 10),
    entry("prints_escapes", &prints_escapes, 20),
}};

// The count still says 1 passed and 0 failed; the verdict and the status come from the leftover,
// which is shown beside the case and again in a list of its own.
TEST(Runner, WhatACaseCouldNotCleanUpFailsTheRunEvenIfItPassed) {
    SuiteRun r = run({"leaves_a_home"}, untidy_table);
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.out.find("test leaves_a_home ... ok, LEFT BEHIND: scratch home /tmp/.tmpX could not be removed: "
                         "busy <T>\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nleft behind:\n    leaves_a_home: scratch home /tmp/.tmpX could not be removed: busy\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("test result: FAILED. 1 passed; 0 failed;"), std::string::npos) << r.out;
}

TEST(Runner, ToolTextReachesTheTerminalEscaped) {
    SuiteRun r = run({"prints_escapes"}, untidy_table);
    // The escape character, the carriage return and U+009B are each written out as visible text,
    // while the line break that ends the log line is kept.
    EXPECT_NE(r.out.find("tool said \\x1b[2J\\x0d\\u009b1m\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("got: \\x1b[H\\x0dtest result: ok.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// A thread starter that fails once `allowed` threads have started.
struct ScarceThreads {
    std::atomic<int> allowed;
    std::thread operator()(std::function<void()> body) {
        // fetch_sub returns the value before the subtraction: with 2 allowed, the calls see 2 and
        // 1 and start a thread, then 0 and throw. The error has the form that std::thread uses
        // when the system is out of threads.
        if (allowed.fetch_sub(1) <= 0)
            throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
        return std::thread(std::move(body));
    }
};

// Four threads are wanted and 0, 1 or 2 can be had. However few there are, each case must run and
// be reported once.
TEST(Scheduler, RunsEveryCaseWhenThreadsRunShort) {
    for (int allowed : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(allowed) + " threads to spare");
        std::vector<const CaseEntry*> cases;
        for (const CaseEntry& e : fake_table)
            cases.push_back(&e);
        // std::function needs a copyable target, which the atomic member prevents, so the lambda
        // holds a shared pointer and its copies count down one number.
        auto scarce = std::make_shared<ScarceThreads>();
        scarce->allowed = allowed;
        ScheduleSettings settings;
        settings.threads = 4;
        settings.start_thread = [scarce](std::function<void()> body) { return (*scarce)(std::move(body)); };
        std::vector<std::string> names;
        // The empty first callback means that nothing is called when a case starts. names grows
        // without a lock, so results have to be reported one at a time; their order is not fixed,
        // hence the sort below.
        const auto results = run_cases(cases, settings, {{}, [&](const CaseResult& r) { names.emplace_back(r.entry->name); }});
        ASSERT_EQ(results.size(), fake_table.size());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"alpha_passes", "beta_fails", "delta_throws_int", "gamma_throws"}));
        EXPECT_EQ(std::count_if(results.begin(), results.end(),
                                [](const CaseResult& r) { return r.outcome == Outcome::passed; }),
                  1);
    }
}

// ---- The formats of the report ----

std::vector<nlohmann::json> json_lines(const std::string& text) {
    // A line that is not JSON makes parse throw and fails the test. getline yields no extra empty
    // line after the last line break, but an empty line in the middle would be an error.
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));  // every line parses on its own
    return lines;
}

// Every report states the same confinement: the console's line under
// "running", the JSON stream's first event and a property of the JUnit file.
TEST(Sandbox, EveryReportNamesTheSameJail) {
    const test::TemporaryDirectory dir("sandbox-junit");
    const std::filesystem::path junit = dir.path() / "report.xml";
    for (const char* choice : {"auto", "off"}) {
        SCOPED_TRACE(choice);
        const JailState expected =
            decide_jail(choice == std::string("off") ? SandboxChoice::off : SandboxChoice::automatic, jail_reach());
        const SuiteRun console = run({"--sandbox", choice, "alpha"});
        EXPECT_EQ(console.status, 0);
        EXPECT_NE(console.out.find(" against " + fake_tool + "\n" + expected.line + "\ntest alpha_passes"),
                  std::string::npos)
            << console.out;
        const std::string junit_arg = "--junit=" + junit.string();
        const SuiteRun json = run({"--sandbox", choice, "--format", "json", junit_arg, "alpha"});
        const nlohmann::json jail = json_lines(json.out).at(0).at("jail");
        EXPECT_EQ(jail.at("summary"), expected.line);
        EXPECT_EQ(jail.at("sandbox"), choice);
        EXPECT_EQ(jail.at("in_force"), expected.in_force);
        EXPECT_EQ(jail.at("confined"), nlohmann::json(expected.confined));
        EXPECT_EQ(jail.at("not_confined"), nlohmann::json(expected.open));
        std::ifstream file(junit);
        const std::string xml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The jail line can hold an apostrophe, as in "each other's homes", which the XML
        // attribute writes as an entity. No other character is translated here, so wording with an
        // ampersand or an angle bracket in it would need more.
        const std::string attribute = std::regex_replace(expected.line, std::regex("'"), "&apos;");
        EXPECT_NE(xml.find("<property name=\"jail\" value=\"" + attribute + "\"/>"), std::string::npos) << xml;
    }
    const SuiteRun off = run({"--sandbox", "off", "alpha"});
    EXPECT_NE(off.out.find("\njail: off (--sandbox off): tool runs can write anywhere this user can, and cases "
                           "running at once can reach each other's homes\n"),
              std::string::npos)
        << off.out;
}

// require runs only where writes, tracing and signals are all confined; else
// it refuses with one line naming what is missing, and runs nothing.
TEST(Sandbox, RequireRefusesAJailThatLeavesSignalsOpen) {
    // The expected result depends on the machine: the same question is put to missing_for_require,
    // and an empty answer means that require must let the case run.
    const SuiteRun r = run({"--sandbox", "require", "alpha"});
    const std::string missing = missing_for_require(jail_reach());
    if (missing.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
    } else {
        EXPECT_EQ(r.status, 101);
        EXPECT_EQ(r.err, "error: --sandbox require: " + missing +
                             "; run on a kernel that confines them, or use --sandbox auto\n");
        EXPECT_EQ(r.out, "");
    }
    const SuiteRun bad = run({"--sandbox", "sometimes"});
    EXPECT_EQ(bad.status, 101);
    EXPECT_NE(bad.err.find("option '--sandbox' must be auto, require or off, got 'sometimes'"), std::string::npos)
        << bad.err;
}

// What each reach says: ABI 2 confines writes and tracing and names what
// it leaves to later ABIs; no jail says what that leaves open.
TEST(Sandbox, TheLineSaysWhatEachReachConfines) {
    // A reach with nothing set but the reason stands for a system without a jail, so this wording
    // can be tested on any machine.
    JailReach none;
    none.why_none = "no jail is built for Windows yet";
    const JailState absent = decide_jail(SandboxChoice::automatic, none);
    EXPECT_FALSE(absent.in_force);
    EXPECT_EQ(absent.line, "jail: none (no jail is built for Windows yet): tool runs can write anywhere this user "
                           "can, and cases running at once can reach each other's homes");
    EXPECT_NE(missing_for_require(none).find("there is no jail here"), std::string::npos);

    // Debian 12's kernel, as docs/hostile.md shows it.
    const JailState debian = decide_jail(SandboxChoice::automatic, landlock::reach_at(2, 2));
    EXPECT_TRUE(debian.in_force);
    EXPECT_EQ(debian.line, "jail: Landlock ABI 2: each tool run is refused writes outside its home and temporary "
                           "directory, tracing the suite and other runs; not confined: truncating files outside (ABI "
                           "3), device ioctls (ABI 5), signals to the suite and other runs (ABI 6), abstract sockets "
                           "(ABI 6), reading, chmod, chown and utimes anywhere, the network");
    // The first argument is the ABI put to use, the second the one the kernel offers, as the
    // wording for 7 and 11 below shows. At 2, signals are the one thing missing; at 6 they are
    // confined, so the answer is empty.
    EXPECT_EQ(missing_for_require(landlock::reach_at(2, 2)), "Landlock ABI 2 does not confine signals (Landlock ABI 6, "
                                                             "Linux 6.12)");
    EXPECT_EQ(missing_for_require(landlock::reach_at(6, 11)), "");
    // A newer kernel than the build knows is named, with the ABI used.
    EXPECT_NE(decide_jail(SandboxChoice::automatic, landlock::reach_at(7, 11)).line.find(
                  "jail: Landlock ABI 11 (used at ABI 7, the newest this build knows): "),
              std::string::npos);
}

TEST(Formats, JsonIsOneEventPerLineInTheTestHarnessShape) {
    for (const char* filter : {"alpha", "beta"}) {
        SCOPED_TRACE(filter);
        const SuiteRun r = run({"--format", "json", filter});
        const std::vector<nlohmann::json> lines = json_lines(r.out);
        // The four events are the suite's start, the case's start, its result and the suite's
        // result. Later lines index into the list, so a wrong count has to stop the test here.
        ASSERT_EQ(lines.size(), 4u) << r.out;
        // The jail differs from machine to machine and has its own test, so it is taken out before
        // the exact comparison.
        nlohmann::json started = lines[0];
        started.erase("jail");
        EXPECT_EQ(started, (nlohmann::json{{"type", "suite"}, {"event", "started"}, {"test_count", 1}, {"kesh", fake_tool}}));
        const std::string name = filter == std::string("alpha") ? "alpha_passes" : "beta_fails";
        EXPECT_EQ(lines[1], (nlohmann::json{{"type", "test"}, {"event", "started"}, {"name", name}}));
        EXPECT_EQ(lines[2]["type"], "test");
        EXPECT_EQ(lines[2]["name"], name);
        EXPECT_TRUE(lines[2]["exec_time"].is_number());
        EXPECT_EQ(lines[3]["type"], "suite");
        EXPECT_EQ(lines[3]["filtered_out"], 3);
        EXPECT_EQ(lines[3]["measured"], 0);
        if (name == "alpha_passes") {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(lines[2]["event"], "ok");
            EXPECT_FALSE(lines[2].contains("stdout"));
            EXPECT_EQ(lines[3]["event"], "ok");
            EXPECT_EQ(lines[3]["passed"], 1);
        } else {
            EXPECT_EQ(r.status, 101);
            EXPECT_EQ(lines[2]["event"], "failed");
            EXPECT_TRUE(std::regex_search(lines[2]["stdout"].get<std::string>(),
                                          std::regex("^diagnostic line\ncase 'beta_fails' failed at tests/runner/"
                                                     "runner_test.cpp:\\d+:\\d+:\nassertion `left == right` failed")))
                << lines[2]["stdout"];
            EXPECT_EQ(lines[3]["event"], "failed");
            EXPECT_EQ(lines[3]["failed"], 1);
        }
    }
}

// The default list ends with a blank line and a count; terse and -q, which asks for the same
// format, print the names alone, and JSON puts the count in its last event.
TEST(Formats, ListInEachFormat) {
    EXPECT_EQ(run({"--list", "--format", "terse", "a"}).out, "alpha_passes: test\nbeta_fails: test\ngamma_throws: test\n"
                                                              "delta_throws_int: test\n");
    EXPECT_EQ(run({"--list", "-q", "beta"}).out, "beta_fails: test\n");
    const std::vector<nlohmann::json> lines = json_lines(run({"--list", "--format", "json", "beta"}).out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1]["event"], "discovered");
    EXPECT_EQ(lines[1]["name"], "beta_fails");
    EXPECT_EQ(lines[1]["source_path"], "cases/fake.cpp");
    EXPECT_EQ(lines[1]["start_line"], 20);
    EXPECT_EQ(lines[2]["tests"], 1);
}

// ---- Another kesh, and repeated runs ----

// Windows has no executable bit: any regular file is taken, and a name given
// without the .exe that the file has is named in the error.
TEST(OtherKesh, IsResolvedOnceAndCheckedBeforeAnyCase) {
    // On Windows beside the current directory, so that a relative path to it
    // exists (the temporary directory may be on another drive).
    const test::TemporaryDirectory made("other-kesh", test::on_windows ? std::filesystem::current_path()
                                                                       : std::filesystem::temp_directory_path());
    const std::filesystem::path& dir = made.path();
    const std::filesystem::path tool = dir / (test::on_windows ? "kesh.exe" : "kesh");
    std::ofstream(tool) << (test::on_windows ? "MZ" : "#!/bin/sh\n");
    // Without the executable bits the runner would refuse the file on POSIX, as it does the plain
    // file made below.
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    const std::filesystem::path plain = dir / "plain";
    std::ofstream(plain) << "not a program";
    const std::string relative = std::filesystem::relative(tool).string();
    // relative() gives an empty path when none leads there, as between two Windows drives.
    ASSERT_FALSE(relative.empty());

    // The header names the tool as a full path (with forward slashes), however it was given.
    const SuiteRun ok = run({"--kesh", relative, "alpha"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("running 1 test against " + tool.generic_string() + "\n"), std::string::npos) << ok.out;

    // What is wrong, then what to do, once: on POSIX the whole line, on
    // Windows the words that must stand in it.
    struct Refusal {
        std::string given;
        std::string reason;
    };
    const std::vector<Refusal> posix = {
        {(dir / "missing").string(),
         "no such file (" + (dir / "missing").string() + "); give the path of a kesh executable"},
        {plain.string(), plain.string() + " is not executable; make it executable (chmod +x) or give the path of a "
                                          "kesh executable"},
        {dir.string(), dir.string() + " is not a regular file; give the path of a kesh executable"},
    };
    // The directory holds kesh.exe, so the name without the extension is the case in which the
    // hint appears. The plain file has no row here: it is a regular file, which is enough on
    // Windows.
    const std::vector<Refusal> windows = {
        {(dir / "missing").string(), "no such file"},
        {(dir / "kesh").string(), "kesh.exe exists; give the name with its .exe or give the path of a kesh executable"},
        {dir.string(), "is not a regular file; give the path of a kesh executable"},
    };
    for (const Refusal& row : test::on_windows ? windows : posix) {
        const SuiteRun r = run({"--kesh", row.given, "alpha"});
        EXPECT_EQ(r.status, 101) << row.given;
        EXPECT_EQ(r.out, "") << "no case may run: " << r.out;
        EXPECT_NE(r.err.find("error: --kesh " + row.given + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
        if (!test::on_windows) {
            EXPECT_EQ(r.err, "error: --kesh " + row.given + ": " + row.reason + "\n");
        }
    }
}

#ifndef _WIN32
// A name without a slash is looked for on the PATH, as a shell does, never in
// the current directory (where a checkout's kesh/ folder would be found).
TEST(OtherKesh, ANameWithoutASlashIsLookedForOnThePath) {
    const test::TemporaryDirectory made("path-kesh");
    const std::filesystem::path& dir = made.path();
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "not-a-program");
    std::ofstream(dir / "bin" / "kesh") << "#!/bin/sh\n";
    std::filesystem::permissions(dir / "bin" / "kesh", std::filesystem::perms(0755));
    std::ofstream(dir / "plain") << "not a program";

    // Entries that are missing, not programs, or not executable are passed over.
    const std::string search_path =
        (dir / "missing").string() + ":" + (dir / "not-a-program").string() + ":" + dir.string() + ":" + (dir / "bin").string();
    // Only the last of the four entries has a kesh that can be run. dir itself holds plain and the
    // two folders but nothing called kesh.
    const SuiteRun found = run({"--kesh", "kesh", "alpha"}, fake_table, search_path);
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.out.find("running 1 test against " + (dir / "bin" / "kesh").string() + "\n"), std::string::npos)
        << found.out;

    // In dir there is no kesh, which sits one level down in bin, and plain lacks the executable
    // bits. Both end in the same message, so a file that cannot be run counts as not found.
    for (const std::string_view name : {"kesh", "plain"}) {
        const SuiteRun missing = run({"--kesh", name, "alpha"}, fake_table, dir.string());
        EXPECT_EQ(missing.status, 101);
        EXPECT_EQ(missing.out, "");
        EXPECT_EQ(missing.err, "error: --kesh " + std::string(name) + ": no program of that name on the PATH; give its path (./" +
                                   std::string(name) + " for one in the current directory)\n");
    }
}

TEST(DefaultKesh, OneThatIsMissingIsLeftForTheCasesToStart) {
    // Each case that starts it fails at the start (the e2e fault table shows
    // the messages); the run itself is not refused.
    const SuiteRun r = run({"alpha"}, fake_table, {}, "/nonexistent/libexec/kesh-e2e/kesh");
    // Contrast with --kesh, where a missing file is refused before any case. Here the run goes
    // through with status 0 because alpha_passes does not start the tool.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("running 1 test against /nonexistent/libexec/kesh-e2e/kesh\n"), std::string::npos) << r.out;
    EXPECT_EQ(run({"--list"}, fake_table, {}, "/nonexistent/kesh").status, 0);
    EXPECT_EQ(run({"--version"}, fake_table, {}, "/nonexistent/kesh").status, 0);
}

TEST(DefaultKesh, AnInstalledSuiteFindsItFromItsOwnFile) {
    // A relative path is taken from the directory of the program's file, not from the current one:
    // /opt/kt/bin and ../libexec give /opt/kt/libexec. An absolute path is kept as it is.
    EXPECT_EQ(installed_tool("../libexec/kesh-e2e/kesh", "/opt/kt/bin/kesh-e2e"),
              std::filesystem::path("/opt/kt/libexec/kesh-e2e/kesh"));
    EXPECT_EQ(installed_tool("/usr/lib/kesh", "/opt/kt/bin/kesh-e2e"), std::filesystem::path("/usr/lib/kesh"));

    // Where the system does not record a program's file, its argv[0] leads to it, as the shell found it.
    const test::TemporaryDirectory made("own-file", std::filesystem::canonical(std::filesystem::temp_directory_path()));
    // made starts from the canonical temporary directory because paths compare as text: where that
    // directory is itself behind a link, the resolved program would otherwise differ from the one
    // built here.
    const std::filesystem::path& dir = made.path();
    std::filesystem::create_directories(dir / "bin");
    std::ofstream(dir / "bin" / "kesh-e2e") << "#!/bin/sh\n";
    std::filesystem::permissions(dir / "bin" / "kesh-e2e", std::filesystem::perms(0755));
    std::filesystem::create_symlink(dir / "bin" / "kesh-e2e", dir / "link");
    const std::filesystem::path program = dir / "bin" / "kesh-e2e";
    // A bare name is looked up along the search path, and a path is followed through the link to
    // the real file. Where neither leads to a program, the result is an empty path: dir holds no
    // kesh-e2e itself, only its bin does.
    EXPECT_EQ(executable_from_argv0("kesh-e2e", "/nonexistent:" + (dir / "bin").string()), program);
    EXPECT_EQ(executable_from_argv0((dir / "link").string(), ""), program);
    EXPECT_EQ(executable_from_argv0("kesh-e2e", dir.string()), std::filesystem::path());
}
#endif

// Shared by the runs of flaky, which can go side by side, hence atomic. Nothing in the case resets
// it: a test that depends on the run numbers sets it to 0 first.
std::atomic<int> flaky_calls{0};
// Fails on every third run.
void flaky() {
    const int call = ++flaky_calls;
    this_case().log("run " + std::to_string(call) + "\n");
    CHECK_MSG(call % 3 != 0, "failed on run {}", std::to_string(call));
}

const std::array<CaseEntry, 2> flaky_table{{entry("alpha_passes", &passes, 10), entry("flaky", &flaky, 20)}};

TEST(Repeat, ReportsHowManyRunsOfACaseFailedWithTheFirstFailure) {
    flaky_calls = 0;
    // Of runs 1 to 7, the multiples of three fail, runs 3 and 6, which gives 2 of 7. One thread
    // keeps the runs in order, so the first failure shown is that of run 3.
    const SuiteRun r = run({"--repeat", "7", "--test-threads", "1"}, flaky_table);
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.out.find("running 2 tests 7 times each against " + fake_tool +
                         " (a case's time adds up its runs, which run side by side)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test alpha_passes ... ok (0 of 7 runs failed) <T>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test flaky ... FAILED (2 of 7 runs failed) <T>\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("---- flaky stdout ----\n(the first of its 2 failing runs of 7)\nrun 3\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nfailed on run 3\n"), std::string::npos) << r.out;
    // The summary counts cases, not runs: flaky is one failure, though two of its runs failed.
    EXPECT_NE(r.out.find("test result: FAILED. 1 passed; 1 failed;"), std::string::npos) << r.out;

    flaky_calls = 0;
    const std::vector<nlohmann::json> lines = json_lines(run({"--repeat", "3", "--format", "json", "flaky"}, flaky_table).out);
    // Three runs still make one start and one result event between the suite's two.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2]["event"], "failed");
    EXPECT_EQ(lines[2]["runs"], 3);
    EXPECT_EQ(lines[2]["failed_runs"], 1);
}

TEST(Scheduler, RunsEveryCaseExactlyOnceOnItsOwnThread) {
    // CaseEntry holds a plain function pointer, so the lambda can capture nothing and has to reach
    // its data through statics. The mutex is needed because cases on several threads append to
    // seen at once.
    static std::mutex mutex;
    static std::vector<std::thread::id> seen;
    static std::vector<CaseEntry> table;
    static constexpr auto record = [] {
        std::lock_guard lock(mutex);
        seen.push_back(std::this_thread::get_id());
    };
    // Statics survive the test, so a second round in the same process would start with old
    // entries.
    seen.clear();
    // The plus sign turns the lambda into a function pointer. The table is filled before pointers
    // to its entries are taken, since a vector that grows can move them.
    table.assign(12, entry("record", +record, 1));
    std::vector<const CaseEntry*> cases;
    for (const CaseEntry& e : table)
        cases.push_back(&e);
    ScheduleSettings settings;
    settings.threads = 4;
    std::size_t started = 0;
    std::size_t reported = 0;
    auto results = run_cases(cases, settings, {[&](const CaseEntry&) { ++started; }, [&](const CaseResult&) { ++reported; }});
    EXPECT_EQ(started, 12u);
    EXPECT_EQ(results.size(), 12u);
    EXPECT_EQ(reported, 12u);
    EXPECT_EQ(seen.size(), 12u);
    // Looks only for the calling thread's id: no case may have run on it while threads could be
    // had. The workers' ids are not compared with each other.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), std::this_thread::get_id()), 0);
}

}  // namespace
}  // namespace kesh_e2e
