/*
 * Holds the chained setters of Command and the merge that turns its settings into a child's
 * "KEY=value" list. set_env and unset_env each take the key out of the other's list, so the later
 * call for a key decides. ChildProcess::spawn then hands both lists to build_environment, which
 * returns strings of its own that spawn points envp at.
 */
#include "process/command.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace kesh_e2e {

Command& Command::arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
}

Command& Command::set_env(std::string key, std::string value) {
    std::erase(unset, key);
    // A key already set keeps its place in the order and only its value changes.
    for (auto& [k, v] : env) {
        if (k == key) {
            v = std::move(value);
            return *this;
        }
    }
    env.emplace_back(std::move(key), std::move(value));
    return *this;
}

Command& Command::unset_env(std::string key) {
    std::erase_if(env, [&](const auto& setting) { return setting.first == key; });
    if (std::find(unset.begin(), unset.end(), key) == unset.end())
        unset.push_back(std::move(key));
    return *this;
}

std::vector<std::string> build_environment(const char* const* parent, const EnvSettings& settings,
                                           const std::vector<std::string>& removed) {
    // Key -> index of its (last) setting; a setting is used at most once.
    std::unordered_map<std::string_view, std::size_t> wanted;
    wanted.reserve(settings.size());
    // Later indexes overwrite earlier ones: A=1, B=2, A=3 gives A -> 2, B -> 1. The views point
    // into `settings`, which outlives the map.
    for (std::size_t i = 0; i < settings.size(); ++i) wanted[settings[i].first] = i;
    std::vector<bool> used(settings.size(), false);

    auto entry_of = [&](std::size_t i) {
        std::string entry;
        entry.reserve(settings[i].first.size() + 1 + settings[i].second.size());
        entry += settings[i].first;
        entry += '=';
        entry += settings[i].second;
        return entry;
    };

    std::vector<std::string> out;
    if (parent != nullptr) {
        for (const char* const* p = parent; *p != nullptr; ++p) {
            const std::string_view entry(*p);
            // Without a '=', find gives npos and the whole entry counts as the key.
            const std::string_view key = entry.substr(0, entry.find('='));
            const auto found = wanted.find(key);
            if (std::find(removed.begin(), removed.end(), key) != removed.end()) {
                // removed: a setting of the same key still goes at the end
            } else if (found == wanted.end()) {
                out.emplace_back(entry);
            } else if (!used[found->second]) {
                used[found->second] = true;
                out.push_back(entry_of(found->second));
            }
            // else: a later copy of a key that is set; dropped.
        }
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        // Skips what already went out in a parent's place, and superseded duplicates: in A=1, B=2,
        // A=3, index 0 fails because A maps to 2.
        if (wanted.at(settings[i].first) == i && !used[i]) out.push_back(entry_of(i));
    }
    return out;
}

}  // namespace kesh_e2e
