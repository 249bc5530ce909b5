// Last-resort cleanups for a run that must end at once, on a second interrupt.
// Owners of child processes and scratch homes register what must not be left
// behind; their destructors unregister it, so a normal run never uses this.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace kesh_e2e {

using CleanupId = std::uint64_t;

// The order of a stop at once: every process is killed before any file is
// removed, so nothing a tool started can write into a home being removed.
enum class CleanupStage { stop_processes, collect_orphans, remove_files };

// Registers an action for a stage; it must not throw. Returns its id.
CleanupId register_cleanup(CleanupStage stage, std::function<void()> action);


// Drops an action; waits if the action is running right now.
void unregister_cleanup(CleanupId id) noexcept;

// Runs every registered action once, stage by stage, and drops it.
void run_registered_cleanups() noexcept;

// Held while a resource is created and registered, so that the last-resort
// cleanups never run between the two and miss it. Shared: cases create their
// children and homes at the same time.
std::shared_lock<std::shared_mutex> hold_cleanups();

// Held by those that must see no resource half created: the last-resort run
// (which takes it itself; its actions must not), the collection of orphans,
// which must not take a child that is starting for a stray, and the making of
// a descriptor that could for a moment be inherited by a child starting.
std::unique_lock<std::shared_mutex> hold_cleanups_exclusively();

}  // namespace kesh_e2e
