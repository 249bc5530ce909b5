// What the bare sequence and the floor share, in plain POSIX calls and
// nothing of the suite's: the seven cases' homes laid out by hand, and a tool
// started with three pipes and waited for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kesh_e2e::bench {

// One finished run: the exit status (-1: ended by a signal) and both outputs.
struct PlainRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Starts `program` with `args` by posix_spawn, the environment inherited with
// `env` ("KEY=value") put over it, writes `input` to its stdin and closes it,
// reads stdout and stderr to their ends with poll, and waits for it. Throws
// std::runtime_error when a call fails.
PlainRun run_plain(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, std::string_view input);

// The seven cases' agents and sessions, in the cases' source order.
struct CaseHome {
    const char* agent;
    const char* session;
};
extern const CaseHome case_homes[7];

// Lays out, in the existing directory `home`, what case `index` has before
// its first tool run: the host's settings, the perch and the case's seed.
void lay_out_case(const std::string& home, std::size_t index, const std::string& tool);

// The environment of a tool run in `home`, as the suite gives it, with the
// session when `session` is not empty.
std::vector<std::string> tool_environment(const std::string& home, std::string_view session);

// The hooks' standard input: {"session_id":"…"}, with "hook_event_name":"Stop" for hook-idle.
std::string payload(std::string_view session, bool idle);

// Writes `text` to a new file `path`, or throws.
void write_text(const std::string& path, std::string_view text);

// Whether `path` exists.
bool exists(const std::string& path);

// Removes the tree at `path` without following links, or throws.
void remove_tree_plain(const std::string& path);

}  // namespace kesh_e2e::bench
