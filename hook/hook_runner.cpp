/*
 * Builds kesh commands confined to a scratch home, runs them under the current case's limits and
 * turns failed runs into case failures. The public runners all go through run_recorded, which
 * reaches the case through this_case() and records the run there before judging how it ended. They
 * differ in what they do with a RunError: run_tool lets it pass, while run_deliver and run_hook
 * choose the failure by its step. The hook runners also build the command and the payload, then
 * reduce the RunResult to a HookOutput.
 */
#include "hook/hook_runner.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "hook/tool_environment.h"
#include "process/run_story.h"
#include "process/transcript.h"
#include "check/case_context.h"
#include "check/check.h"

namespace kesh_e2e {
namespace {

std::string hook_argument(Hook hook) { return hook == Hook::check ? "hook-check" : "hook-idle"; }

// One recorded run under the case's limits: its story goes to the case, and
// what it tells fails the case where the case's settings say so. Ends the
// case on a time-out or an interruption, throws RunError on other failures.
RunResult run_recorded(const Command& command, std::string_view input, std::source_location where) {
    CaseContext& context = this_case();
    RunStory story = tell_run(command, input, context.limits());
    // Logged before anything below can throw, so the transcript of a failed run is kept too.
    context.log(story.transcript);
    if (story.error)
        throw *story.error;
    if (!story.jail_refusal.empty())
        context.note_jail_hint(story.jail_refusal);
    for (const std::string& unkillable : story.unkillable)
        context.note_leftover(unkillable);
    // Noted ahead of the switch, so a run that timed out or was interrupted still reports the
    // processes it left.
    context.note_leaked(story.killed);
    switch (story.result.end) {
    case RunEnd::not_started:
    case RunEnd::cancelled: throw CaseInterrupted{};
    case RunEnd::timed_out:
    case RunEnd::outputs_held: fail(story.headline, where);
    case RunEnd::exited:
    case RunEnd::signalled: break;
    }
    // Under --leaks fail, a run that left processes running fails the case
    // here, at the run.
    if (!story.killed.empty() && context.leak_policy() == LeakPolicy::fail)
        fail(story.killed_text, where);
    // A member of a local is not moved implicitly; without std::move the captured outputs would be
    // copied.
    return std::move(story.result);
}

}  // namespace

Command tool_command(const std::filesystem::path& home) {
    Command command;
    command.program = tool_exe_path();
    command.set_env("HOME", home.string());
    command.set_env("USERPROFILE", home.string());
    command.set_env("QEN_HOME", (home / ".qen").string());
    confine_tool_directories(command, home);
    return command;
}

std::string hook_payload(Hook hook, std::string_view session_id) {
    // The ordered type keeps insertion order: for session "s1", idle gives
    // {"session_id":"s1","hook_event_name":"Stop"} and check gives {"session_id":"s1"}. The id
    // must be valid UTF-8, or dump() throws.
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["session_id"] = std::string(session_id);
    if (hook == Hook::idle) payload["hook_event_name"] = "Stop";
    return payload.dump();
}

RunResult run_tool(const Command& command, std::string_view input, std::source_location where) {
    return run_recorded(command, input, where);
}

RunResult run_deliver(const Command& command, std::string_view message, std::source_location where) {
    try {
        return run_recorded(command, message, where);
    } catch (const RunError& error) {
        // Neither failure call may return, since nothing follows them to supply a RunResult.
        if (error.step() == RunStep::write)
            fail_setup(error.what(), where);
        fail_step("deliver failed", error.what(), where);
    }
}

HookOutput run_hook(const std::filesystem::path& exe, Hook hook, const std::filesystem::path& home,
                    std::string_view session_id, std::source_location where) {
    const std::string name = hook_argument(hook);
    Command command = tool_command(home);
    // Replaces only the executable; the scratch-home environment from tool_command stays.
    command.program = exe;
    command.arg(name);
    command.set_env("KESH_SESSION_ID", std::string(session_id));
    const std::string payload = hook_payload(hook, session_id);

    RunResult result;
    try {
        result = run_recorded(command, payload, where);
    } catch (const RunError& error) {
        // The spawn and wait cases have no break and rely on fail_step not returning. Read and
        // write errors leave the switch and count as set-up failures.
        switch (error.step()) {
        case RunStep::spawn: fail_step("failed to spawn " + name, error.what(), where);
        case RunStep::wait: fail_step("failed to wait on " + name, error.what(), where);
        case RunStep::read:
        case RunStep::write: break;
        }
        fail_setup(error.what(), where);
    }
    HookOutput output;
    // The cut size and the white-space flag are read first, because captured_text is then handed
    // result.out as an rvalue.
    output.out_cut = result.out.cut() ? result.out.cut_bytes() : 0;
    output.out_white_space_only = result.out.white_space_only;
    output.out = captured_text(std::move(result.out));
    output.err = captured_text(std::move(result.err));
    output.code = result.code;
    return output;
}

HookOutput run_hook_check(const std::filesystem::path& home, std::string_view session_id, std::source_location where) {
    return run_hook(tool_exe_path(), Hook::check, home, session_id, where);
}

HookOutput run_hook_idle(const std::filesystem::path& home, std::string_view session_id, std::source_location where) {
    return run_hook(tool_exe_path(), Hook::idle, home, session_id, where);
}

}  // namespace kesh_e2e
