#include "hook/hook_runner.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "hook/tool_environment.h"
#include "process/transcript.h"
#include "base/utf8.h"
#include "check/case_context.h"
#include "check/check.h"

namespace kesh_e2e {
namespace {

std::string hook_argument(Hook hook) { return hook == Hook::check ? "hook-check" : "hook-idle"; }

// "kesh hook-check": the program's file name and the arguments, for headlines.
std::string short_command(const Command& command) {
    std::string text = command.program.filename().string();
    for (const auto& a : command.args) text += ' ' + a;
    return text;
}

// A process the run left that could not be killed outlives the case: the
// run must not pass.
void note_unkillable(const Command& command, const RunResult& result) {
    for (const Leftover& leftover : result.leftovers)
        if (!leftover.problem.empty())
            this_case().note_leftover("process " + std::to_string(leftover.pid) + " (" + leftover.command_line +
                                      "), left by " + escape_for_terminal(short_command(command)) +
                                      ", could not be killed: " + escape_for_terminal(leftover.problem) +
                                      "; kill it by hand");
}

// The processes a run left running that were killed after it, which every
// report names.
std::vector<Leftover> killed_leftovers(const RunResult& result) {
    std::vector<Leftover> killed;
    for (const Leftover& leftover : result.leftovers)
        if (leftover.problem.empty())
            killed.push_back(leftover);
    return killed;
}

// Under --leaks fail, a run that left processes running fails the case here,
// at the run.
void fail_on_leaks(const Command& command, const RunResult& result, std::source_location where) {
    const std::vector<Leftover> killed = killed_leftovers(result);
    if (killed.empty() || this_case().leak_policy() != LeakPolicy::fail)
        return;
    std::string text = escape_for_terminal(short_command(command)) + " left " + std::to_string(killed.size()) +
                       (killed.size() == 1 ? " process" : " processes") +
                       " running after it exited, which the suite killed:\n";
    // The transcript names every one; the message, the first few.
    constexpr std::size_t named = 8;
    for (std::size_t i = 0; i < killed.size() && i < named; ++i)
        text += "  pid " + std::to_string(killed[i].pid) + ": " + killed[i].command_line +
                (killed[i].traced ? "" : " (not traced to this run; it matched no run)") + "\n";
    if (killed.size() > named)
        text += "  and " + std::to_string(killed.size() - named) + " more\n";
    text += "kesh must leave nothing running once it exits (--leaks fail; --leaks report lets such a case pass)";
    fail(text, where);
}

std::string printed_so_far(const RunResult& result) {
    constexpr std::size_t part = 1024;
    if (result.out.total == 0 && result.err.total == 0) return "\nIt printed nothing.";
    std::string text = "\nWhat it printed until then:";
    for (const auto& [name, output] : {std::pair{"stdout", &result.out}, std::pair{"stderr", &result.err}}) {
        text += "\n  ";
        text += name;
        if (output->total == 0) {
            text += ": empty";
            continue;
        }
        text += " (" + std::to_string(output->total) + " bytes):\n";
        text += output_block(*output, part, part);
        text.pop_back();  // the block's last line break
    }
    return text;
}

// How a run past its time limit was stopped, in the system's terms (the
// process layer's transcript says the same).
#ifdef _WIN32
constexpr const char* stopped_text = "its job was terminated";
#else
constexpr const char* stopped_text = "its process group was killed";
#endif

std::string time_limit_message(const Command& command, const RunResult& result, const RunLimits& limits) {
    const std::string name = short_command(command);
    const std::string limit = describe_duration(limits.timeout);
    std::string text;
    if (result.end == RunEnd::outputs_held) {
        text = name + " exited, but something it started kept its standard output or standard error open past the "
               "time limit of " + limit + "; " + stopped_text;
    } else {
        text = name + " did not finish within " + limit + "; " + stopped_text;
    }
    return text + printed_so_far(result);
}

// The first line of a jailed run's error output that tells of an access the
// system refused, cut to a readable length; empty when none does.
std::string refused_access_line(std::string_view err) {
    constexpr std::string_view signs[] = {"Permission denied", "Operation not permitted", "EACCES", "EPERM",
                                          "unable to open database file", "readonly database"};
    for (std::string_view sign : signs) {
        const std::size_t at = err.find(sign);
        if (at == std::string_view::npos)
            continue;
        const std::size_t start = err.rfind('\n', at);
        const std::size_t begin = start == std::string_view::npos ? 0 : start + 1;
        const std::size_t end = std::min(err.find('\n', at), begin + 200);
        return escape_for_terminal(err.substr(begin, end - begin));
    }
    return {};
}

// A jailed run whose error output shows a refused access: should the case
// fail, its message says what the jail refuses and how to compare.
void note_jail_refusal(const Command& command, const RunResult& result) {
    if (!command.jail)
        return;
    const std::string line = refused_access_line(result.err.bytes);
    if (line.empty())
        return;
    this_case().note_jail_hint("note: " + escape_for_terminal(short_command(command)) +
                               " ran jailed, and its error output shows a refused access: \"" + line +
                               "\"; the jail lets a run write only beneath its scratch home and its temporary "
                               "directory (and /dev/null and the like), and refuses it tracing or signalling "
                               "the suite and other runs; to compare, run again with --sandbox off");
}

// One recorded run under the case's limits; ends the case on a time-out or
// an interruption, throws RunError on other failures.
RunResult run_recorded(const Command& command, std::string_view input, std::source_location where) {
    CaseContext& context = this_case();
    const RunLimits& limits = context.limits();
    RunResult result;
    try {
        result = run_command(command, input, limits);
    } catch (const RunError& error) {
        context.log(transcript(command, input, limits, nullptr, &error));
        throw;
    }
    context.log(transcript(command, input, limits, &result));
    note_jail_refusal(command, result);
    note_unkillable(command, result);
    context.note_leaked(killed_leftovers(result));
    switch (result.end) {
    case RunEnd::not_started:
    case RunEnd::cancelled: throw CaseInterrupted{};
    case RunEnd::timed_out:
    case RunEnd::outputs_held: fail(time_limit_message(command, result, limits), where);
    case RunEnd::exited:
    case RunEnd::signalled: break;
    }
    fail_on_leaks(command, result, where);
    return result;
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
        if (error.step() == RunStep::write)
            fail_setup(error.what(), where);
        fail_step("deliver failed", error.what(), where);
    }
}

HookOutput run_hook(const std::filesystem::path& exe, Hook hook, const std::filesystem::path& home,
                    std::string_view session_id, std::source_location where) {
    const std::string name = hook_argument(hook);
    Command command = tool_command(home);
    command.program = exe;
    command.arg(name);
    command.set_env("KESH_SESSION_ID", std::string(session_id));
    const std::string payload = hook_payload(hook, session_id);

    RunResult result;
    try {
        result = run_recorded(command, payload, where);
    } catch (const RunError& error) {
        switch (error.step()) {
        case RunStep::spawn: fail_step("failed to spawn " + name, error.what(), where);
        case RunStep::wait: fail_step("failed to wait on " + name, error.what(), where);
        case RunStep::read:
        case RunStep::write: break;
        }
        fail_setup(error.what(), where);
    }
    HookOutput output;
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
