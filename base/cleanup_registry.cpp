#include "base/cleanup_registry.h"

#include <map>
#include <mutex>

namespace kesh_e2e {
namespace {

struct Registry {
    std::recursive_mutex mutex;
    CleanupId next = 1;
    std::map<CleanupId, std::pair<CleanupStage, std::function<void()>>> actions;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

std::unique_lock<std::recursive_mutex> hold_cleanups() { return std::unique_lock(registry().mutex); }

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
    // Held throughout, so an owner cannot free what an action is still using.
    std::lock_guard lock(r.mutex);
    for (const CleanupStage stage :
         {CleanupStage::stop_processes, CleanupStage::collect_orphans, CleanupStage::remove_files}) {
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
