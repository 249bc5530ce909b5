// What the tests of the reference kesh need: a scratch home laid out like a
// user's, a runner for the built kesh binary, and direct access to a perch's
// spool database. Shares no code with kesh itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace kesh_test {

namespace fs = std::filesystem;

// A new, empty directory in the temporary directory.
fs::path make_scratch_directory();

// The path of the built kesh: KESH_EXE, on Windows kesh.exe beside the test program.
std::string kesh_executable();

// The test program's process id.
long process_id();

// The path as UTF-8 (on Windows the native path is UTF-16).
std::string utf8(const fs::path& path);

// A reader that holds a file open, as kesh's own readers do (on Windows
// sharing read, write and delete), until released or destroyed.
class HeldOpen {
public:
    explicit HeldOpen(const fs::path& path);
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen();
    void release() noexcept;

private:
#ifdef _WIN32
    void* handle_;
#else
    int fd_;
#endif
};

// Sole owner of a new directory in the temporary directory that stands in for
// the user's home, holding .claude/settings.json; removed when destroyed.
class ScratchHome {
public:
    ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;
    ~ScratchHome();

    const fs::path& path() const noexcept { return path_; }
    fs::path tool_home() const { return path_ / ".qen"; }
    fs::path keshery() const { return tool_home() / "keshery"; }
    fs::path perch(std::string_view agent) const { return keshery() / agent; }
    fs::path session_cache() const { return keshery() / ".session-cache"; }

    // Lays out the agent's perch: an empty inbox/, info.json naming the agent
    // and the session, and an empty ready marker. Returns the perch.
    fs::path add_perch(const std::string& agent, const std::string& session_id) const;

private:
    fs::path path_;
};

// Variables set over the test's own environment for one child; a variable
// without a value is removed.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Outcome {  // what one kesh run produced
    int code = -1;  // exit code; -1 when kesh ended without one
    std::string out;
    std::string err;
};

// Runs the built kesh with `args`, feeding it `input` and collecting both
// outputs. With `stdout_broken`, kesh's standard output is a pipe whose
// reading end is already closed, so that every write to it fails. Safe to
// call from many threads at once: no child inherits another's pipes.
Outcome run_kesh(const std::vector<std::string>& args, const EnvChanges& env, std::string_view input = {},
             bool stdout_broken = false);

// HOME, USERPROFILE and QEN_HOME pointing into `home`, and KESH_SESSION_ID set
// to `session_id` (removed when it is empty).
EnvChanges home_env(const ScratchHome& home, const std::string& session_id = {});

// The host's hook runs: the session in the environment and in the payload.
Outcome run_check(const ScratchHome& home, const std::string& session_id);
Outcome run_idle(const ScratchHome& home, const std::string& session_id);
// kesh deliver AGENT SENDER, with `body` and one line feed on standard input.
Outcome run_deliver(const ScratchHome& home, const std::string& agent, const std::string& sender,
                    const std::string& body);

// Sole owner of a connection to a spool database, opened (and created) the
// way kesh opens it.
class SpoolDb {
public:
    explicit SpoolDb(const fs::path& file);
    SpoolDb(const SpoolDb&) = delete;
    SpoolDb& operator=(const SpoolDb&) = delete;
    ~SpoolDb();

    void create_table();
    void insert(std::string_view from, std::string_view body);
    // Rows whose `delivered` column holds `delivered`.
    std::int64_t count(int delivered);

private:
    void execute(const char* sql);
    sqlite3* db_ = nullptr;
};

std::string read_text(const fs::path& path);
void write_text(const fs::path& path, std::string_view text);

// Every path under `root`, relative to it, sorted: a picture of a tree that
// shows whether anything was created or removed.
std::vector<std::string> list_tree(const fs::path& root);

// True when `err` is one line of the form "kesh: ...".
bool is_one_line_error(const std::string& err);

// The additionalContext of a hook-check output; throws when the output is not
// one hookSpecificOutput JSON object.
std::string additional_context(const std::string& hook_stdout);

}  // namespace kesh_test
