// The runs under way, for the orphan collection of POSIX systems (see
// orphans.h): what ties a process to one run, and the bookkeeping that keeps
// the suite's own children from being taken for strays. Windows needs none
// of it: a tool's job holds all of its processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

#include "process/command.h"
#include "process/orphans.h"

namespace kesh_e2e {

// What ties processes to one run: the tool's output pipes that it holds,
// its tool's pid (also its session and process group id) and the variables
// the run set.
struct RunIdentity {
    pid_t leader = 0;
    EnvSettings env;
    std::vector<unsigned long long> pipes;  // the inodes of the tool's output pipes, where the system tells
};

// Registers a running tool, so that no other run's clean-up takes its
// processes for strays. Held from right after the tool starts until its
// leftovers are collected.
class ActiveRun {
public:
    explicit ActiveRun(RunIdentity identity);
    ~ActiveRun();
    ActiveRun(const ActiveRun&) = delete;
    ActiveRun& operator=(const ActiveRun&) = delete;

    // Sends `signal` to every adopted process of this run (not the tool's
    // own group, which the caller signals) and says who they were, so that
    // a process that a stop ends is still named.
    std::vector<Leftover> signal_adopted(int signal) const;

    // Names the live processes of the tool's own process group but the tool,
    // where the system lists processes: one that the group's signal ends is
    // a leftover all the same.
    std::vector<Leftover> name_group() const;

    // Stops, kills and reaps every adopted process of this run and every one
    // that matches no run, until none is left (the children of a killed
    // process are adopted in turn), and says who they were. Waits at most
    // `patience` for killed processes to end, holding nothing that other runs
    // need meanwhile; one still alive then is named with the problem once,
    // and no later collection waits for it or names it again.
    std::vector<Leftover> collect_leftovers(std::chrono::milliseconds patience = std::chrono::seconds(2));

private:
    RunIdentity identity_;
};

// Bookkeeping of the process layer: children it started itself are never
// taken for orphans. The first goes with the start of the child, under
// hold_cleanups; the second right after the child is reaped.
void note_child_started(pid_t pid);
void note_child_reaped(pid_t pid);

}  // namespace kesh_e2e
