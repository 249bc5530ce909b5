// Processes that a tool leaves behind. A tool may fork, double fork, leave its
// process group and its session; the suite makes itself the reaper of every
// orphan among its children's descendants, so each such process comes back to
// the suite, which ties it to the run that made it, kills it, reaps it and
// names it in that run's transcript.
//
// Tying a process to a run (see active_run.h): it belongs to a run when it
// holds one of the run's output pipes, when it is still in the session or
// process group of the run's tool, or when its environment holds every variable that the run set
// (each case's scratch home is its own). A process that closed the outputs,
// left the session and cleared its environment matches no run;
// it is stopped by the first run that ends after it shows up, and named there
// as not traced to that run.
//
// Where the system has no reaper (macOS; a portable build), orphans go to the
// system instead. A run's leftovers are then found among all processes while
// they stay in the tool's session or process group, and killed; one that
// made a session of its own is out of reach.
//
// On Windows every tool runs in a job object of its own that none of its
// processes can leave (see tool_process_windows.cpp): a run's leftovers are
// the processes still in its job, and closing the job kills them, so there
// are no strays and nothing to adopt.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <string>
#include <vector>

#include "process/command.h"

namespace kesh_e2e {

#ifdef _WIN32
using ProcessId = unsigned long;  // a DWORD
#else
using ProcessId = pid_t;
#endif

// Makes this process the reaper of orphaned descendants, where the platform
// has the facility; returns whether it does (see process_table.h). Call once, from the program
// entry, before any child starts. Programs that never call it leave orphans
// to the system, and the functions below find nothing.
// On Windows: false, and nothing is done.
bool adopt_orphans() noexcept;

// Keeps the tools, which run as the same user, from opening this process's
// descriptors (its report among them) or memory through /proc, or tracing
// it, where the system has such a switch; returns whether it has. The tools
// it starts are not affected. On Windows: false, and nothing is done.
bool shield_from_tools() noexcept;

// One process that a run left behind.
struct Leftover {
    ProcessId pid = 0;
    std::string command_line;  // the arguments it runs with, escaped, cut to a readable length; on Windows its program's path
    bool traced = true;        // tied to the run; false: matched no run at all
    std::string problem;       // empty once it is killed and reaped; otherwise why not
};

// Kills and reaps every process this process has adopted, whatever run it
// came from: for the end of the program, and for a stop at once. On Windows
// none is ever adopted: empty.
std::vector<Leftover> collect_all_leftovers(std::chrono::milliseconds patience = std::chrono::seconds(2));

}  // namespace kesh_e2e
