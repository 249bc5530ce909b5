// The hook runners, driven against the helper program, which is the tool of
// every test here.
#include "hook/hook_runner.h"
#include "hook/tool_environment.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "check/case_context.h"
#include "check/check.h"
#include "tests/hook/hook_helper.h"
#include "tests/support/case_text.h"
#include "tests/support/on_windows.h"
#include "tests/support/unique_name.h"

namespace kesh_e2e {
namespace {

using namespace std::chrono_literals;
using test::helper;

using test::contains;
using test::home_variables;

// The homes the tool is pointed at (never made): a run's leftovers are found
// by its variables, so each is this run's own.
const std::filesystem::path home = "/tmp/" + test::unique_to_this_run("kesh-hook-test-home");
const std::string spaced_home = "/tmp/scratch home " + test::unique_to_this_run("x");
const std::string transcript_home = "/tmp/" + test::unique_to_this_run("transcript-home");

// The tool's QEN_HOME for a home written with forward slashes: joined with
// the system's separator.
std::string qen_home(const std::string& home) {
    // Plain string joining: "/tmp/x" becomes "/tmp/x/.qen", or "/tmp/x\.qen" where the separator
    // is a backslash. A home that already ends in a separator would get a second one, so such a
    // home needs its expected value written out.
    return home + (std::filesystem::path::preferred_separator == '/' ? "/.qen" : "\\.qen");
}

// What differs between the systems, a row each. A text left empty is one
// the system does not say (every message contains the empty text).
struct SystemRow {
    std::string_view no_such_file;  // the system's words for a missing program
    std::string_view stopped;       // how a timed-out run was ended
    std::string_view signal_sent;   // the signal that asked it to stop
    // Long enough for the helper to start and print before them: a Windows
    // process takes much longer to start, and longer still under Wine on a
    // busy machine.
    std::chrono::milliseconds hang_limit;
    std::string_view hang_limit_text;
    std::chrono::milliseconds background_limit;
    std::string_view background_limit_text;
    // A command line quotes the program on Windows, and a value with a
    // backslash is shown quoted.
    std::string_view program_quote;
    std::string_view backslash_value_quote;
};

constexpr SystemRow posix_row{"No such file or directory", "its process group was killed", "SIGTERM (15)", 300ms,
                              "300ms", 500ms, "500ms", "", ""};
constexpr SystemRow windows_row{"", "its job was terminated", "", 10s, "10s", 10s, "10s", "\"", "'"};
constexpr const SystemRow& this_system = test::on_windows ? windows_row : posix_row;

// Runs `body`, which must end the case; returns the failure.
template <typename Body>
CaseFailure expect_case_failure(Body body) {
    // An empty optional means `body` returned without ending the case.
    if (std::optional<CaseFailure> failure = test::failure_of(body))
        return *failure;
    // Marks the test failed but does not leave it, since a function that returns a value cannot
    // use the ASSERT macros. The caller goes on with a default CaseFailure, so its own checks on
    // the message are likely to fail as well.
    ADD_FAILURE() << "the case did not end";
    return {};
}

// ---------------------------------------------------------------- command and payload

TEST(ToolCommand, PointsTheToolAtTheScratchHome) {
    const Command c = tool_command("/tmp/scratch-x");
    EXPECT_EQ(c.program, tool_exe_path());
    EXPECT_TRUE(c.args.empty());
    const EnvSettings home_three = {
        {"HOME", "/tmp/scratch-x"}, {"USERPROFILE", "/tmp/scratch-x"}, {"QEN_HOME", qen_home("/tmp/scratch-x")}};
    ASSERT_GE(c.env.size(), 7u);
    EXPECT_EQ(EnvSettings(c.env.begin(), c.env.begin() + 3), home_three);
}

// Every temporary directory a program may look for is the case's own, a
// sibling of the home; no per-user directory leads out of the home.
TEST(ToolCommand, TemporaryAndPerUserDirectoriesFollowTheHome) {
    const std::filesystem::path home = std::filesystem::path("/tmp") / ".tmpAbc123";
    const Command c = tool_command(home);
    const std::string temporary = (std::filesystem::path("/tmp") / ".tmpAbc123-tmp").string();
    EXPECT_EQ(private_temporary_directory(home), std::filesystem::path(temporary));
    std::map<std::string, std::string> set(c.env.begin(), c.env.end());
    for (const char* key : {"TMPDIR", "TMP", "TEMP", "SQLITE_TMPDIR"}) EXPECT_EQ(set[key], temporary) << key;
    EXPECT_EQ(c.unset, (std::vector<std::string>{"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                                 "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}));
    for (const auto& [key, value] : c.env)
        EXPECT_TRUE(value.starts_with(home.string()) || value == temporary) << key << "=" << value;
}

TEST(ToolCommand, HomeIsPassedExactlyAsGiven) {
    const Command c = tool_command("/tmp/with space/");
    EXPECT_EQ(c.env[0].second, "/tmp/with space/");
    EXPECT_EQ(c.env[1].second, "/tmp/with space/");
    EXPECT_EQ(c.env[2].second, "/tmp/with space/.qen");
    EXPECT_EQ(private_temporary_directory("/tmp/with space/"), std::filesystem::path("/tmp/with space-tmp"));
}

// The whole text is compared, so a space after a colon or a changed member order would fail. The
// idle payload is the check payload plus one member.
TEST(HookPayload, CompactMembersInOrder) {
    EXPECT_EQ(hook_payload(Hook::check, "s-1"), "{\"session_id\":\"s-1\"}");
    EXPECT_EQ(hook_payload(Hook::idle, "s-1"), "{\"session_id\":\"s-1\",\"hook_event_name\":\"Stop\"}");
}

TEST(HookPayload, QuotesAndBackslashesAreEscaped) {
    EXPECT_EQ(hook_payload(Hook::check, "a\"b\\c"), "{\"session_id\":\"a\\\"b\\\\c\"}");
    EXPECT_EQ(hook_payload(Hook::check, "\xC3\xA9"), "{\"session_id\":\"\xC3\xA9\"}");  // UTF-8 stays as it is
}

// ---------------------------------------------------------------- what the runners return

// What a run hands back, as the tool left it: its exit code unchanged, its
// standard output with its trailing line break, ill-formed bytes as
// replacement characters. These run outside any case: this_case() is then a
// shared default context.
TEST(RunHook, ReturnsTheExitCodeAndWhatTheToolPrinted) {
    const struct {
        Hook hook;
        std::string_view session;
        int code;
        std::string_view out;
        std::optional<std::string_view> err;  // unchecked where absent
    } table[] = {
        {Hook::check, "exit-3", 3, "", {}},
        {Hook::idle, "silent", 0, "", ""},
        {Hook::check, "newline", 0, "line\n", {}},
        {Hook::check, "bad-bytes", 0, "f\xEF\xBF\xBDo", {}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.session);
        const HookOutput out = run_hook(helper(), row.hook, home, std::string(row.session));
        EXPECT_EQ(out.code, row.code);
        EXPECT_EQ(out.out, row.out);
        if (row.err) {
            EXPECT_EQ(out.err, *row.err);
        }
    }
}

TEST(RunHook, ToolReadsExactlyThePayloadThenEndOfFile) {
    // The payloads written out: the tool must get these bytes, whatever
    // hook_payload() happens to build.
    const struct {
        Hook hook;
        std::string_view argument;
        std::string_view payload;
    } table[] = {
        {Hook::check, "hook-check", R"({"session_id":"report-1"})"},
        {Hook::idle, "hook-idle", R"({"session_id":"report-1","hook_event_name":"Stop"})"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.argument);
        const HookOutput out = run_hook(helper(), row.hook, home, "report-1");
        EXPECT_TRUE(contains(out.out, "stdin=" + std::string(row.payload) + "\neof\n")) << out.out;
        EXPECT_TRUE(contains(out.out, "arg=" + std::string(row.argument) + "\nargc=2\n")) << out.out;
    }
}

TEST(RunHook, SetsTheFourVariables) {
    const HookOutput out = run_hook(helper(), Hook::check, spaced_home, "report-sid");
    EXPECT_TRUE(contains(out.out, home_variables(spaced_home) + "KESH_SESSION_ID=report-sid\n"))
        << out.out;
}

TEST(RunHook, SessionIdWithQuoteAndBackslashIsEscapedOnlyInThePayload) {
    const std::string sid = "report\"quoted\\back";
    const HookOutput out = run_hook(helper(), Hook::idle, home, sid);
    EXPECT_TRUE(contains(out.out, "KESH_SESSION_ID=" + sid + "\n")) << out.out;
    EXPECT_TRUE(contains(out.out, "stdin={\"session_id\":\"report\\\"quoted\\\\back\",\"hook_event_name\":\"Stop\"}\neof"))
        << out.out;
}

TEST(RunHook, NamedRunnersStartTheToolAtItsBuildPath) {
    EXPECT_TRUE(contains(run_hook_check(home, "report-c").out, "arg=hook-check\n"));
    const HookOutput idle = run_hook_idle(home, "report-i");
    EXPECT_TRUE(contains(idle.out, "arg=hook-idle\n"));
    EXPECT_TRUE(contains(idle.out, "\"hook_event_name\":\"Stop\""));
}

// tool_command() sets no session id, so the tool sees whatever this test program inherited. The
// expected text is therefore built from the current environment, with the helper's "(unset)" when
// there is none.
TEST(ToolCommand, RunsWithTheThreeVariables) {
    const RunResult r = run_tool(tool_command(home).arg("report"), "");
    EXPECT_EQ(r.code, 0);
    const char* inherited = std::getenv("KESH_SESSION_ID");
    EXPECT_TRUE(contains(r.out.bytes, home_variables(home.string()) + "KESH_SESSION_ID=" +
                                          (inherited ? inherited : "(unset)") + "\n"))
        << r.out.bytes;
}

// ---------------------------------------------------------------- failures end the case

TEST(RunHook, MissingExecutableEndsTheCaseWithTheSpawnMessage) {
    const std::filesystem::path missing = "/nonexistent/kesh-e2e/kesh";
    std::source_location where;
    const CaseFailure check = expect_case_failure([&] {
        where = std::source_location::current();
        run_hook(missing, Hook::check, home, "sid", where);
    });
    EXPECT_EQ(check.message.rfind("failed to spawn hook-check: ", 0), 0u) << check.message;
    EXPECT_TRUE(contains(check.message, missing.string())) << check.message;
    EXPECT_TRUE(contains(check.message, this_system.no_such_file)) << check.message;
    EXPECT_EQ(check.where.line(), where.line());

    const CaseFailure idle = expect_case_failure([&] { run_hook(missing, Hook::idle, home, "sid"); });
    EXPECT_EQ(idle.message.rfind("failed to spawn hook-idle: ", 0), 0u) << idle.message;
#ifndef _WIN32
    EXPECT_TRUE(test::children_of_self().empty());
#endif
}


TEST(RunHook, TimeoutEndsTheCaseNamingCommandLimitAndOutput) {
    CaseSettings settings{.tool = helper()};
    settings.limits.timeout = this_system.hang_limit;
    settings.limits.grace = 500ms;
    CaseContext context(settings);
    CaseScope scope(context);
    const CaseFailure failure = expect_case_failure([&] { run_hook(helper(), Hook::check, home, "hang"); });
    const std::string name = helper().filename().string() + " hook-check";
    const std::string limit(this_system.hang_limit_text);
    EXPECT_TRUE(contains(failure.message, name + " did not finish within " + limit + "; " +
                                              std::string(this_system.stopped)))
        << failure.message;
    EXPECT_TRUE(contains(failure.message, "partial output")) << failure.message;
    EXPECT_TRUE(contains(failure.message, "some error")) << failure.message;
    EXPECT_TRUE(contains(context.captured(), "did not finish within the time limit of " + limit)) << context.captured();
    EXPECT_TRUE(contains(context.captured(), this_system.signal_sent)) << context.captured();
}

TEST(RunHook, BackgroundProcessHoldingOutputEndsTheCaseWithItsOwnMessage) {
    CaseSettings settings{.tool = helper()};
    settings.limits.timeout = this_system.background_limit;
    CaseContext context(settings);
    CaseScope scope(context);
    const CaseFailure failure = expect_case_failure([&] { run_hook(helper(), Hook::idle, home, "background"); });
    EXPECT_TRUE(contains(failure.message, "hook-idle exited, but something it started kept its standard output or "
                                          "standard error open past the time limit of " +
                                          std::string(this_system.background_limit_text)))
        << failure.message;
#ifdef _WIN32
    // "started <tool> <holder>": the holder was in the tool's job, which ended with it.
    unsigned long tool = 0, holder = 0;
    const std::size_t at = failure.message.find("| started ");
    ASSERT_NE(at, std::string::npos) << failure.message;
    ASSERT_EQ(std::sscanf(failure.message.c_str() + at, "| started %lu %lu", &tool, &holder), 2) << failure.message;
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, holder);
    if (process != nullptr) {  // null: already gone and its number free
        EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0) << "the holder outlived its run";
        CloseHandle(process);
    }
#else
    const pid_t pid = test::number_after(failure.message, "started");
    ASSERT_GT(pid, 0) << failure.message;
    EXPECT_TRUE(test::group_gone_within(pid, 5s));
#endif
}

TEST(RunHook, InterruptionUnwindsTheCaseAsInterrupted) {
#ifdef _WIN32
    // The run's cancel handle: a manual-reset event, raised.
    const HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    // Declared before the context and the scope, so it is destroyed after them and the event stays
    // open as long as they may use it.
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{event};
    const CancelHandle raised = event;
#else
    test::TestPipe cancel;
    // Written before the run starts, so the run finds the cancel handle already raised.
    cancel.write_byte();
    const CancelHandle raised = cancel.read_end;
#endif
    CaseSettings settings{.tool = helper()};
    settings.limits.cancel = raised;
    CaseContext context(settings);
    CaseScope scope(context);
    // The helper never ends by itself in this session. CaseInterrupted must come out as its own
    // type, so that an interruption is not taken for a failed case.
    EXPECT_THROW(run_hook(helper(), Hook::check, home, "hang"), CaseInterrupted);
}

TEST(RunTool, TimeoutEndsTheCaseAndOtherFailuresThrow) {
    CaseSettings settings{.tool = helper()};
    // The same short limit serves both systems, because this test does not ask for any output
    // printed before it.
    settings.limits.timeout = 300ms;
    CaseContext context(settings);
    CaseScope scope(context);
    Command hang = test::helper_command({"hang"});
    const CaseFailure failure = expect_case_failure([&] { run_tool(hang, ""); });
    EXPECT_TRUE(contains(failure.message, "did not finish within 300ms")) << failure.message;

    Command missing;
    missing.program = "/nonexistent/kesh";
    missing.arg("deliver");
    // Unlike run_hook, run_tool lets a failed start out as RunError. The attempt must still be in
    // the case's record, as the next check shows.
    EXPECT_THROW(run_tool(missing, "body\n"), RunError);
    EXPECT_TRUE(contains(context.captured(), "cannot start /nonexistent/kesh")) << context.captured();
}

// ---------------------------------------------------------------- the transcript

TEST(RunHook, EveryRunIsRecordedInTheCasesOutput) {
    CaseContext context(CaseSettings{.tool = helper()});
    CaseScope scope(context);
    run_hook(helper(), Hook::check, transcript_home, "exit-3");
    run_hook(helper(), Hook::idle, transcript_home, "newline");
    const std::string log = context.captured();
    const std::string quote(this_system.program_quote), value_quote(this_system.backslash_value_quote);
    const std::string program = quote + helper().string() + quote;
    const std::string qen = value_quote + qen_home(transcript_home) + value_quote;
    EXPECT_TRUE(contains(log, program + " hook-check")) << log;
    EXPECT_TRUE(contains(log, program + " hook-idle")) << log;
    EXPECT_TRUE(contains(log, "    HOME=" + transcript_home + "\n    USERPROFILE=" + transcript_home + "\n" +
                              "    QEN_HOME=" + qen + "\n"))
        << log;
    EXPECT_TRUE(contains(log, "    KESH_SESSION_ID=exit-3\n")) << log;
    EXPECT_TRUE(contains(log, std::filesystem::path(transcript_home).filename().string() + "-tmp")) << log;
    EXPECT_TRUE(contains(log, "    XDG_CONFIG_HOME removed\n")) << log;
    EXPECT_TRUE(contains(log, R"({"session_id":"exit-3"})")) << log;
    EXPECT_TRUE(contains(log, R"({"session_id":"newline","hook_event_name":"Stop"})")) << log;
    EXPECT_TRUE(contains(log, "exit code 3")) << log;
    EXPECT_TRUE(contains(log, "| line\n")) << log;
}

}  // namespace
}  // namespace kesh_e2e
