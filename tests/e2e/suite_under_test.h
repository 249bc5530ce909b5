// Running a copy of the suite program from a test and reading what it left:
// its report taken apart, the processes its tools announced, and (POSIX
// only) a run that the test can watch and signal while it goes on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/scratch_home.h"
#include "process/orphans.h"
#include "process/run_command.h"
#ifndef _WIN32
#include "process/child_process.h"
#include "base/unique_fd.h"
#endif

namespace kesh_e2e::e2e {

namespace fs = std::filesystem;

// The cases by their names in the suite.
inline constexpr std::string_view chain = "full_hook_chain_deliver_check_idle";
inline constexpr std::string_view clears = "hook_check_clears_idle_ready";
inline constexpr std::string_view drains = "hook_check_drains_pending_message";
inline constexpr std::string_view empty = "hook_check_no_messages_returns_empty";
inline constexpr std::string_view leaves = "hook_idle_leaves_messages_for_poll";
inline constexpr std::string_view sets = "hook_idle_sets_idle_ready";
inline constexpr std::string_view cache = "session_cache_populated_on_lookup";

// The --timeout, in seconds, of runs whose tools hang: 1, or more where
// sanitizers slow every tool down so much that a run which should pass could
// come near 1s on a loaded machine.
inline constexpr int time_limit_seconds = KESH_E2E_TIME_LIMIT_SECONDS;

// ---- The report ----

// One case's part of the "failures:" list: what it logged (tool transcripts,
// the scratch home listing), then how it ended.
struct Section {
    std::string captured;
    bool interrupted = false;
    bool leaked = false;  // a case that passed but left processes behind; `message` says which
    std::string file;  // where the failing check stands; empty when interrupted
    int line = 0;
    int column = 0;
    std::string message;
};

struct Report {
    std::size_t running = 0;
    std::string tool;  // what the "running" line names
    std::string jail;  // the "jail: ..." line under it, whole
    // case -> "ok", "FAILED", "interrupted" or "LEFT BEHIND" (passed its checks, left something)
    std::map<std::string, std::string> status;
    // case -> what its status line says after the status: the processes it
    // left behind ("(left 1 process behind, killed: ...)"), what could not be
    // cleaned up; absent when nothing
    std::map<std::string, std::string> notes;
    std::vector<std::string> section_order;
    std::map<std::string, Section> sections;
    std::vector<std::string> failure_list;
    std::vector<std::string> left_behind;  // the lines under "left behind:"
    std::vector<std::string> leak_sections;  // cases under "leaks:", in order
    std::size_t not_run = 0;  // from "N selected cases did not run ..."
    std::vector<std::string> closing;  // lines between the sections and the summary: why the run failed, leaks
    std::string summary;

    std::vector<std::string> with_status(std::string_view status) const;
};

// Takes a whole report apart; throws std::runtime_error, naming the offset,
// where the text does not have the report's shape.
Report parse_report(std::string_view text);

// ---- Processes that the tools announced ----

// One file that faulty-kesh wrote in KESH_MARKER_DIR.
struct Marker {
    ProcessId pid = 0;
    std::string role;        // "hook-check", "stdout-holder"
    // Tells a reused pid apart: from /proc/<pid>/stat, on Windows the
    // process's creation time.
    std::string start_time;
};

std::vector<Marker> read_markers(const fs::path& dir);

std::size_t count_with_role(const std::vector<Marker>& markers, std::string_view role);

// A hold on an announced process while it runs (a pidfd; on Windows a
// process handle), which keeps its pid from passing to another process. One
// implementation per platform.
class HeldProcess {
public:
    virtual ~HeldProcess() = default;
    // True once it has ended, after waiting at most `limit` (with none, for
    // as long as it takes).
    virtual bool wait_ended(std::optional<std::chrono::milliseconds> limit) = 0;
    virtual void kill() = 0;
    // What the system says of it, for a survivor's line (", state R"); ""
    // where it says nothing.
    virtual std::string state() const = 0;
};

// A hold on the announced process; none once it has ended or its pid
// belongs to another process now (checked against the marker's start time).
std::unique_ptr<HeldProcess> hold_if_running(const Marker& marker);

// Sole owner of a marker directory. Whatever announced process still runs
// when it goes (a test that failed half-way) is killed, by pidfd (on Windows
// by a handle checked against the creation time), so nothing outlives the
// test; then the directory is removed.
class Markers {
public:
    Markers();
    ~Markers();
    Markers(const Markers&) = delete;
    Markers& operator=(const Markers&) = delete;

    const fs::path& path() const noexcept { return dir_.path(); }
    std::vector<Marker> read() const;
    std::size_t count() const;
    std::size_t count(std::string_view role) const;

    // Blocks until every announced process with `role` has ended by itself.
    void wait_until_ended(std::string_view role) const;

    // The announced processes still running, one line each, after each has
    // had a generous while to finish dying (a process that the suite killed
    // just before it exited may still be on its way out). Kills them.
    std::vector<std::string> survivors() const;

private:
    ScratchHome dir_;
};

// ---- Starting the suite ----

// kesh-e2e-faulty with `fault`, a private temporary directory (TMPDIR; on
// Windows TMP and TEMP, which GetTempPathW reads) and marker directory, and
// the arguments; everything else from this process's environment.
Command suite_command(std::string_view fault, const std::vector<std::string>& args, const fs::path& tmpdir,
                      const fs::path& marker_dir);

// Points the temporary directory of the suite that `command` starts, where
// it makes its scratch homes, at `dir`.
void set_temporary_directory(Command& command, const fs::path& dir);

// A path as the UTF-8 text that commands and reports hold.
std::string path_text(const fs::path& path);

// Runs a copy of the suite to its end and keeps its whole report (up to far
// more than any report may be); a suite still running after four minutes is
// stopped, so a hang fails the test instead of blocking it.
RunResult run_suite(const Command& command);

// The entries left in a directory, for a failure message; empty when none.
std::vector<std::string> entries_of(const fs::path& dir);

#ifndef _WIN32
// A suite run that the test watches: it reads the suite's outputs as they
// come and can wait for a condition (announced tools, a text on standard
// error), signal the suite and wait for its end. Every wait ends when the
// condition holds or when the suite has closed both outputs, whichever comes
// first; none has a time bound of its own. Dropped early, the suite is killed.
class LiveSuite {
public:
    LiveSuite(const Command& command, const fs::path& marker_dir);

    // True once `count` tools with `role` have announced themselves.
    bool wait_for_markers(std::size_t count, std::string_view role = "hook-check");
    // True once the suite's standard output holds each of `texts`.
    bool wait_for_stdout(const std::vector<std::string>& texts);
    // True once the suite's standard error holds `text`.
    bool wait_for_stderr(std::string_view text);
    void send(int signal) const;

    struct Ended {
        int code = -1;   // exit status, -1 when ended by a signal
        int signal = 0;  // the signal that ended it, or 0
        std::string out;
        std::string err;
    };
    // Reads both outputs to their end and reaps the suite.
    Ended finish();

    const std::string& out() const noexcept { return out_; }
    const std::string& err() const noexcept { return err_; }

private:
    template <class Done>
    bool pump(Done done);

    ChildProcess child_;
    fs::path marker_dir_;
    UniqueFd watch_;  // inotify on the marker directory
    std::string out_;
    std::string err_;
};
#endif

#ifndef _WIN32
// True when this process may set the immutable attribute in `dir`.
bool can_make_immutable(const fs::path& dir);

// Takes the immutable attribute off everything under `dir`, so a test that
// made a tool leave such files leaves nothing behind either.
void clear_immutable(const fs::path& dir);

// What xmllint says against `file` under the JUnit schema that the suite's
// own tests use; empty when the file is valid.
std::string junit_schema_problems(const fs::path& file);
#endif

// The lines of the cases' source file, read once, for checking where a failure points.
const std::vector<std::string>& case_source_lines();

// The whole statement of the cases' source that a failure's line (1-based)
// falls in, its lines joined by line breaks; empty outside the file. A check
// written over several lines is placed at its first line by GCC and at its
// closing parenthesis by Clang: both fall in the same statement.
std::string case_statement_at(int line);

}  // namespace kesh_e2e::e2e
