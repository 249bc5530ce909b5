// The hook runners, driven against the helper program, which is this
// program's tool_exe_path().
#include "hook/hook_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "suite/case_context.h"
#include "suite/check.h"
#include "test_support.h"

namespace kesh_e2e {
namespace {

using namespace std::chrono_literals;
using test::helper;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::filesystem::path home = "/tmp/kesh-hook-test-home";

// Runs `body`, which must end the case; returns the failure.
template <typename Body>
CaseFailure expect_case_failure(Body body) {
    try {
        body();
    } catch (const CaseFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "the case did not end";
    return {};
}

// ---------------------------------------------------------------- command and payload

TEST(ToolCommand, PointsTheToolAtTheScratchHome) {
    const Command c = tool_command("/tmp/scratch-x");
    EXPECT_EQ(c.program, tool_exe_path());
    EXPECT_TRUE(c.args.empty());
    const EnvSettings expected = {
        {"HOME", "/tmp/scratch-x"}, {"USERPROFILE", "/tmp/scratch-x"}, {"QEN_HOME", "/tmp/scratch-x/.qen"}};
    EXPECT_EQ(c.env, expected);
}

TEST(ToolCommand, HomeIsPassedExactlyAsGiven) {
    const Command c = tool_command("/tmp/with space/");
    EXPECT_EQ(c.env[0].second, "/tmp/with space/");
    EXPECT_EQ(c.env[1].second, "/tmp/with space/");
    EXPECT_EQ(c.env[2].second, "/tmp/with space/.qen");
}

TEST(HookPayload, CompactMembersInOrder) {
    EXPECT_EQ(hook_payload(Hook::check, "s-1"), "{\"session_id\":\"s-1\"}");
    EXPECT_EQ(hook_payload(Hook::idle, "s-1"), "{\"session_id\":\"s-1\",\"hook_event_name\":\"Stop\"}");
}

TEST(HookPayload, LengthsForATwentyOneCharacterSessionId) {
    const std::string sid = "test-session-empty-01";
    ASSERT_EQ(sid.size(), 21u);
    EXPECT_EQ(hook_payload(Hook::idle, sid).size(), 63u);
    EXPECT_EQ(hook_payload(Hook::check, sid).size(), 38u);
    const std::string chain = "test-session-chain-007";
    EXPECT_EQ(hook_payload(Hook::idle, chain).size(), 42u + chain.size());
    EXPECT_EQ(hook_payload(Hook::check, chain).size(), 17u + chain.size());
}

TEST(HookPayload, QuotesAndBackslashesAreEscaped) {
    EXPECT_EQ(hook_payload(Hook::check, "a\"b\\c"), "{\"session_id\":\"a\\\"b\\\\c\"}");
    EXPECT_EQ(hook_payload(Hook::check, "\xC3\xA9"), "{\"session_id\":\"\xC3\xA9\"}");  // UTF-8 stays as it is
}

// ---------------------------------------------------------------- what the runners return

TEST(RunHook, ExitCodeThreeIsReturnedUnchanged) {
    const HookOutput out = run_hook(helper(), Hook::check, home, "exit-3");
    EXPECT_EQ(out.code, 3);
    EXPECT_EQ(out.stdout, "");
}

TEST(RunHook, ToolThatWritesNothingGivesEmptyTexts) {
    const HookOutput out = run_hook(helper(), Hook::idle, home, "silent");
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.stdout, "");
    EXPECT_EQ(out.stderr, "");
}

TEST(RunHook, TrailingLineBreakIsKept) {
    EXPECT_EQ(run_hook(helper(), Hook::check, home, "newline").stdout, "line\n");
}

TEST(RunHook, IllFormedBytesBecomeReplacementCharacters) {
    const HookOutput out = run_hook(helper(), Hook::check, home, "bad-bytes");
    EXPECT_EQ(out.stdout, "f\xEF\xBF\xBDo");
    EXPECT_EQ(out.code, 0);
}

TEST(RunHook, ToolReadsExactlyThePayloadThenEndOfFile) {
    for (Hook hook : {Hook::check, Hook::idle}) {
        const HookOutput out = run_hook(helper(), hook, home, "report-1");
        EXPECT_TRUE(contains(out.stdout, "stdin=" + hook_payload(hook, "report-1") + "\neof\n")) << out.stdout;
        EXPECT_TRUE(contains(out.stdout, std::string("arg=") + (hook == Hook::check ? "hook-check" : "hook-idle") +
                                             "\nargc=2\n"))
            << out.stdout;
    }
}

TEST(RunHook, SetsTheFourVariables) {
    const HookOutput out = run_hook(helper(), Hook::check, "/tmp/scratch home", "report-sid");
    EXPECT_TRUE(contains(out.stdout, "HOME=/tmp/scratch home\n")) << out.stdout;
    EXPECT_TRUE(contains(out.stdout, "USERPROFILE=/tmp/scratch home\n")) << out.stdout;
    EXPECT_TRUE(contains(out.stdout, "QEN_HOME=/tmp/scratch home/.qen\n")) << out.stdout;
    EXPECT_TRUE(contains(out.stdout, "KESH_SESSION_ID=report-sid\n")) << out.stdout;
}

// The ParentEnvironment tests run only inside a copy of this program that
// RunHook.ReplacesTheVariablesThatTheParentEnvironmentHas starts with the
// four variables already set, since the suite never changes its own
// environment (and neither do these tests).
constexpr const char* parent_marker = "KESH_HOOK_TESTS_PARENT_ENV";
const EnvSettings parent_environment = {{"HOME", "/parent/home"},
                                        {"USERPROFILE", "/parent/profile"},
                                        {"QEN_HOME", "/parent/qen"},
                                        {"KESH_SESSION_ID", "inherited-session"},
                                        {parent_marker, "1"}};

#define SKIP_UNLESS_IN_PARENT_ENVIRONMENT()                                                   \
    if (std::getenv(parent_marker) == nullptr)                                                \
    GTEST_SKIP() << "runs inside RunHook.ReplacesTheVariablesThatTheParentEnvironmentHas"

TEST(ParentEnvironment, HasTheFourVariables) {
    SKIP_UNLESS_IN_PARENT_ENVIRONMENT();
    for (const auto& [key, value] : parent_environment) EXPECT_STREQ(std::getenv(key.c_str()), value.c_str()) << key;
}

TEST(ParentEnvironment, RunnersReplaceAllFour) {
    SKIP_UNLESS_IN_PARENT_ENVIRONMENT();
    for (Hook hook : {Hook::check, Hook::idle}) {
        const HookOutput out = run_hook(helper(), hook, "/tmp/scratch", "report-sid");
        EXPECT_TRUE(contains(out.stdout, "HOME=/tmp/scratch\n")) << out.stdout;
        EXPECT_TRUE(contains(out.stdout, "USERPROFILE=/tmp/scratch\n")) << out.stdout;
        EXPECT_TRUE(contains(out.stdout, "QEN_HOME=/tmp/scratch/.qen\n")) << out.stdout;
        EXPECT_TRUE(contains(out.stdout, "KESH_SESSION_ID=report-sid\n")) << out.stdout;
        EXPECT_FALSE(contains(out.stdout, "/parent/")) << out.stdout;
        EXPECT_FALSE(contains(out.stdout, "inherited-session")) << out.stdout;
    }
}

TEST(ParentEnvironment, ToolCommandReplacesThreeAndPassesTheSessionIdThrough) {
    SKIP_UNLESS_IN_PARENT_ENVIRONMENT();
    const RunResult r = run_tool(tool_command("/tmp/scratch").arg("report"), "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(contains(r.out.bytes, "HOME=/tmp/scratch\nUSERPROFILE=/tmp/scratch\nQEN_HOME=/tmp/scratch/.qen\n"
                                "KESH_SESSION_ID=inherited-session\n"))
        << r.out.bytes;
}

TEST(RunHook, ReplacesTheVariablesThatTheParentEnvironmentHas) {
    if (std::getenv(parent_marker) != nullptr) GTEST_SKIP() << "already inside";
    Command self;
    self.program = std::filesystem::read_symlink("/proc/self/exe");
    self.arg("--gtest_filter=ParentEnvironment.*");
    for (const auto& [key, value] : parent_environment) self.set_env(key, value);
    RunLimits limits;
    limits.timeout = 60s;
    const RunResult r = run_command(self, "", limits);
    EXPECT_EQ(r.code, 0) << r.out.bytes << r.err.bytes;
    EXPECT_TRUE(contains(r.out.bytes, "[  PASSED  ] 3 tests.")) << r.out.bytes;
    EXPECT_FALSE(contains(r.out.bytes, "SKIPPED")) << r.out.bytes;
}

TEST(RunHook, SessionIdWithQuoteAndBackslashIsEscapedOnlyInThePayload) {
    const std::string sid = "report\"quoted\\back";
    const HookOutput out = run_hook(helper(), Hook::idle, home, sid);
    EXPECT_TRUE(contains(out.stdout, "KESH_SESSION_ID=" + sid + "\n")) << out.stdout;
    EXPECT_TRUE(contains(out.stdout, "stdin={\"session_id\":\"report\\\"quoted\\\\back\",\"hook_event_name\":\"Stop\"}\neof"))
        << out.stdout;
}

TEST(RunHook, NamedRunnersStartTheToolAtItsBuildPath) {
    EXPECT_TRUE(contains(run_hook_check(home, "report-c").stdout, "arg=hook-check\n"));
    const HookOutput idle = run_hook_idle(home, "report-i");
    EXPECT_TRUE(contains(idle.stdout, "arg=hook-idle\n"));
    EXPECT_TRUE(contains(idle.stdout, "\"hook_event_name\":\"Stop\""));
}

TEST(ToolCommand, RunsWithTheThreeVariables) {
    const RunResult r = run_tool(tool_command(home).arg("report"), "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(contains(r.out.bytes, "HOME=" + home.string() + "\n")) << r.out.bytes;
    EXPECT_TRUE(contains(r.out.bytes, "USERPROFILE=" + home.string() + "\n")) << r.out.bytes;
    EXPECT_TRUE(contains(r.out.bytes, "QEN_HOME=" + (home / ".qen").string() + "\n")) << r.out.bytes;
    const char* inherited = std::getenv("KESH_SESSION_ID");
    EXPECT_TRUE(contains(r.out.bytes, std::string("KESH_SESSION_ID=") + (inherited ? inherited : "(unset)") + "\n")) << r.out.bytes;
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
    EXPECT_TRUE(contains(check.message, "No such file or directory")) << check.message;
    EXPECT_EQ(check.where.line(), where.line());

    const CaseFailure idle = expect_case_failure([&] { run_hook(missing, Hook::idle, home, "sid"); });
    EXPECT_EQ(idle.message.rfind("failed to spawn hook-idle: ", 0), 0u) << idle.message;
    EXPECT_TRUE(test::children_of_self().empty());
}

TEST(RunHook, TimeoutEndsTheCaseNamingCommandLimitAndOutput) {
    ToolLimits limits;
    limits.timeout = 300ms;
    limits.grace = 500ms;
    CaseContext context(limits);
    CaseScope scope(context);
    const CaseFailure failure = expect_case_failure([&] { run_hook(helper(), Hook::check, home, "hang"); });
    const std::string name = helper().filename().string() + " hook-check";
    EXPECT_TRUE(contains(failure.message, name + " did not finish within 300ms; its process group was killed"))
        << failure.message;
    EXPECT_TRUE(contains(failure.message, "partial output")) << failure.message;
    EXPECT_TRUE(contains(failure.message, "some error")) << failure.message;
    EXPECT_TRUE(contains(context.captured(), "did not finish within the time limit of 300ms")) << context.captured();
    EXPECT_TRUE(contains(context.captured(), "SIGTERM (15)")) << context.captured();
}

TEST(RunHook, BackgroundProcessHoldingOutputEndsTheCaseWithItsOwnMessage) {
    ToolLimits limits;
    limits.timeout = 500ms;
    CaseContext context(limits);
    CaseScope scope(context);
    const CaseFailure failure = expect_case_failure([&] { run_hook(helper(), Hook::idle, home, "background"); });
    EXPECT_TRUE(contains(failure.message, "hook-idle exited, but something it started kept its standard output or "
                                          "standard error open past the time limit of 500ms"))
        << failure.message;
    const pid_t pid = test::number_after(failure.message, "started");
    ASSERT_GT(pid, 0) << failure.message;
    EXPECT_TRUE(test::group_gone_within(pid, 5s));
}

TEST(RunHook, InterruptionUnwindsTheCaseAsInterrupted) {
    test::TestPipe cancel;
    cancel.write_byte();
    ToolLimits limits;
    limits.cancel_fd = cancel.read_end;
    CaseContext context(limits);
    CaseScope scope(context);
    EXPECT_THROW(run_hook(helper(), Hook::check, home, "hang"), CaseInterrupted);
}

TEST(RunTool, TimeoutEndsTheCaseAndOtherFailuresThrow) {
    ToolLimits limits;
    limits.timeout = 300ms;
    CaseContext context(limits);
    CaseScope scope(context);
    Command hang = test::helper_command({"hang"});
    const CaseFailure failure = expect_case_failure([&] { run_tool(hang, ""); });
    EXPECT_TRUE(contains(failure.message, "did not finish within 300ms")) << failure.message;

    Command missing;
    missing.program = "/nonexistent/kesh";
    missing.arg("deliver");
    EXPECT_THROW(run_tool(missing, "body\n"), RunError);
    EXPECT_TRUE(contains(context.captured(), "cannot start /nonexistent/kesh")) << context.captured();
}

// ---------------------------------------------------------------- the transcript

TEST(RunHook, EveryRunIsRecordedInTheCasesOutput) {
    CaseContext context;
    CaseScope scope(context);
    run_hook(helper(), Hook::check, "/tmp/transcript-home", "exit-3");
    run_hook(helper(), Hook::idle, "/tmp/transcript-home", "newline");
    const std::string log = context.captured();
    EXPECT_TRUE(contains(log, helper().string() + " hook-check")) << log;
    EXPECT_TRUE(contains(log, helper().string() + " hook-idle")) << log;
    EXPECT_TRUE(contains(log, "HOME=/tmp/transcript-home\n")) << log;
    EXPECT_TRUE(contains(log, "USERPROFILE=/tmp/transcript-home\n")) << log;
    EXPECT_TRUE(contains(log, "QEN_HOME=/tmp/transcript-home/.qen\n")) << log;
    EXPECT_TRUE(contains(log, "KESH_SESSION_ID=exit-3\n")) << log;
    EXPECT_TRUE(contains(log, hook_payload(Hook::check, "exit-3"))) << log;
    EXPECT_TRUE(contains(log, hook_payload(Hook::idle, "newline"))) << log;
    EXPECT_TRUE(contains(log, "exit code 3")) << log;
    EXPECT_TRUE(contains(log, "| line\n")) << log;
}

TEST(RunHook, OutsideACaseTheRunnerStillWorks) {
    // this_case() without a bound case is a shared default context.
    EXPECT_EQ(run_hook(helper(), Hook::check, home, "exit-3").code, 3);
}

}  // namespace
}  // namespace kesh_e2e
