/*
 * Keeps the last-resort actions in one process-wide table, keyed by a growing id. `creating` is
 * shared by those making resources and exclusive for the run; `mutex` covers the table. The run
 * walks the whole table once per stage, then empties it.
 */
#include "base/cleanup_registry.h"

#include <map>
#include <mutex>

namespace kesh_e2e {
namespace {

struct Registry {
    std::shared_mutex creating;  // see hold_cleanups
    std::mutex mutex;            // guards the fields below
    CleanupId next = 1;
    std::map<CleanupId, std::pair<CleanupStage, std::function<void()>>> actions;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

std::shared_lock<std::shared_mutex> hold_cleanups() { return std::shared_lock(registry().creating); }

std::unique_lock<std::shared_mutex> hold_cleanups_exclusively() { return std::unique_lock(registry().creating); }

CleanupId register_cleanup(CleanupStage stage, std::function<void()> action) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const CleanupId id = r.next++;
    r.actions.emplace(id, std::pair{stage, std::move(action)});
    return id;
}

void unregister_cleanup(CleanupId id) noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.actions.erase(id);
}

void run_registered_cleanups() noexcept {
    Registry& r = registry();
    // Taken before `mutex`, the order a creator follows when it registers under its shared lock;
    // the reverse order could deadlock.
    const auto no_creation = hold_cleanups_exclusively();
    // Held throughout, so an owner cannot free what an action is still using.
    std::lock_guard lock(r.mutex);
    for (const CleanupStage stage :
         {CleanupStage::stop_processes, CleanupStage::collect_orphans, CleanupStage::remove_files}) {
        // The map is sorted by id, so within a stage actions run in order of registration. An
        // action must not register or unregister: this thread already holds the non-recursive
        // mutex.
        for (auto& [id, entry] : r.actions) {
            if (entry.first != stage)
                continue;
            try {
                entry.second();
            } catch (...) {
            }
        }
    }
    r.actions.clear();
}

}  // namespace kesh_e2e
