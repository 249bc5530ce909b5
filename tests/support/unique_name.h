// Names unique to one run of a test, for whatever ties a process or a file
// to that run: two runs of the same tests at once on one machine (two CI
// jobs, a developer's second terminal) never match each other's.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/platform.h"

namespace kesh_e2e::test {

// `name`, then this process's id and a count.
inline std::string unique_to_this_run(std::string_view name) {
    static std::atomic<unsigned> count{0};
    return std::string(name) + "-" + std::to_string(current_process_id()) + "-" + std::to_string(++count);
}

}  // namespace kesh_e2e::test
