// The directories of a PATH, split as a shell splits them.
#pragma once

#include <string_view>
#include <vector>

namespace kesh_e2e {

// Each directory of `search_path` in order, split at the system's separator
// (system_facts.path_list_separator); an empty entry is the current
// directory, ".". The views point into `search_path`.
std::vector<std::string_view> path_directories(std::string_view search_path);

}  // namespace kesh_e2e
