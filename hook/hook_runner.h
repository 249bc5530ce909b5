// Starting kesh the way the host does: the hook runners and the base command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "process/run_command.h"
#include "hook/tool_path.h"

namespace kesh_e2e {

// The result of one finished kesh run.
// Its streams are `out` and `err`: `stdout` and `stderr` are macros in C
// libraries (musl's, Windows'), which no member can be named after.
struct HookOutput {
    std::string out;    // standard output, decoded lossily as UTF-8, untrimmed
    std::string err;    // standard error, the same
    std::int32_t code;  // exit code, -1 when the process ended without one
    // Where standard output was more than the suite keeps: how many bytes of
    // its middle were not kept (0 when all was), and whether all of it, those
    // included, was White_Space.
    std::uint64_t out_cut = 0;
    bool out_white_space_only = false;
};

enum class Hook { check, idle };

// The base command: tool_exe_path() with HOME, USERPROFILE and QEN_HOME
// pointing at the scratch home, and the temporary and per-user directories
// confined to the case (confine_tool_directories). The caller adds
// arguments and starts it.
Command tool_command(const std::filesystem::path& home);

// The compact JSON payload that a hook reads on standard input.
std::string hook_payload(Hook hook, std::string_view session_id);

// Runs `kesh hook-check` for a session and returns what it produced. A tool
// that cannot be started, fed or waited for ends the case.
HookOutput run_hook_check(const std::filesystem::path& home, std::string_view session_id,
                          std::source_location where = std::source_location::current());

// Runs `kesh hook-idle` for a session, as the host's Stop hook.
HookOutput run_hook_idle(const std::filesystem::path& home, std::string_view session_id,
                         std::source_location where = std::source_location::current());

// Runs any command built from tool_command under the case's limits, and
// records the run in the case's captured output. Like the runners it ends
// the case when the time limit passes ("... did not finish within ...") or
// the run is interrupted ("interrupted"); every other failure throws
// RunError, for the caller to word its own message.
RunResult run_tool(const Command& command, std::string_view input,
                   std::source_location where = std::source_location::current());

// Runs `command` (a `kesh deliver` built from tool_command) with the message
// on its standard input. A message that cannot be written is a failed set-up
// step; any other failure is deliver's own ("deliver failed: ...").
RunResult run_deliver(const Command& command, std::string_view message,
                      std::source_location where = std::source_location::current());

// The runners' common body, with the executable given: lets tests drive the
// runner against helper programs.
HookOutput run_hook(const std::filesystem::path& exe, Hook hook, const std::filesystem::path& home,
                    std::string_view session_id, std::source_location where = std::source_location::current());

}  // namespace kesh_e2e
