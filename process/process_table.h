// What the system tells about processes: which it hands to this process when
// they are orphaned, and what each is. Linux says it in /proc, FreeBSD through
// procctl and sysctl, macOS through libproc; where the system says nothing,
// the answers are empty and the callers do with less. What is told alike is
// in process_table_posix.cpp; taking in orphans and listing every process in
// one file per system: process_table_subreaper.cpp (Linux),
// process_table_procctl.cpp (FreeBSD), process_table_libproc.cpp (macOS) or
// process_table_none.cpp (no reaper).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh_e2e {

// Makes this process the reaper of orphaned descendants, where the system
// has the facility (Linux's child subreaper, FreeBSD's reaper); false where
// it has not.
bool become_reaper() noexcept;

// The children of this process as the system lists them: the reaped orphans
// among them. Orphans go to the main thread, which outlives every run; the
// children of other threads are listed too with `every_thread`.
std::vector<pid_t> children_of_this_process(bool every_thread);

// Every process there is, where the system can list them; empty otherwise.
std::vector<pid_t> all_processes();

struct ProcessFacts {
    // Only when the whole thread group has ended: a process whose main
    // thread exited while another thread runs shows as a zombie in its
    // status, yet it is alive, holds what it held and must be killed.
    bool zombie = false;
    pid_t group = 0;
    pid_t session = 0;
};

// The facts of a process, or nothing when it is gone (or cannot be asked).
std::optional<ProcessFacts> facts_of(pid_t pid);

// Its environment as "KEY=VALUE" entries each ended by a NUL, at most
// `limit` bytes; empty where the system does not tell.
std::string environment_of(pid_t pid, std::size_t limit);

// The inodes of the pipes it holds open, at most `limit` descriptors looked
// at; empty where the system does not tell.
std::vector<unsigned long long> pipes_held_by(pid_t pid, std::size_t limit);

// Keeps other processes of the same user from opening this one's
// descriptors and memory through /proc or from tracing it, where the system
// has such a switch (Linux's PR_SET_DUMPABLE); false where it has not.
bool refuse_inspection() noexcept;

// The path of its program where the system tells it beside /proc (libproc);
// empty otherwise.
std::string program_path_of(pid_t pid);

// Its arguments each ended by a NUL, at most `limit` bytes, or failing that
// its name; empty where the system does not tell.
std::string arguments_of(pid_t pid, std::size_t limit);

// Reading /proc, where the system has it (Linux, and some BSDs): each reader
// gives an empty answer where it is missing or the process is gone.

// At most `limit` bytes of a small /proc file; empty when there is none.
std::string read_proc(const std::string& path, std::size_t limit);

// "/proc/<pid>/<file>".
std::string proc_path(pid_t pid, const char* file);

// The pids in a list of numbers that spaces or line ends part.
std::vector<pid_t> parse_pids(std::string_view text);

// Numeric entries of a /proc directory; empty where it cannot be read.
std::vector<pid_t> numeric_entries(const std::string& directory);

// A per-process /proc file; when the main thread has ended (its entry then
// shows nothing), through another thread of the process.
std::string read_proc_of(pid_t pid, const char* file, std::size_t limit);

// The children of this process as /proc lists them: of the main thread, or
// of every thread.
std::vector<pid_t> children_in_proc(bool every_thread);

}  // namespace kesh_e2e
