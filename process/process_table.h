// What the system tells about processes: which it hands to this process when
// they are orphaned, and what each is. Linux says it in /proc, FreeBSD through
// procctl and sysctl, macOS through libproc; where the system says nothing,
// the answers are empty and the callers do with less. Taking in orphans is in
// reaper_subreaper.cpp (Linux), reaper_procctl.cpp (FreeBSD) or
// reaper_none.cpp; listing every process in process_list_libproc.cpp (macOS)
// or process_list_proc.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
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

}  // namespace kesh_e2e
