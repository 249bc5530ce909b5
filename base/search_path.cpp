/*
 * Splits a PATH into views of the caller's text, which must outlive them.
 */
#include "base/search_path.h"

#include "base/platform.h"

namespace kesh_e2e {

std::vector<std::string_view> path_directories(std::string_view search_path) {
    std::vector<std::string_view> directories;
    std::size_t begin = 0;
    // With <=, a trailing separator still yields an entry: for "/bin:" (size 5) begin reaches 5,
    // and the empty rest becomes ".".
    while (begin <= search_path.size()) {
        std::size_t end = search_path.find(system_facts.path_list_separator, begin);
        if (end == std::string_view::npos)
            end = search_path.size();
        const std::string_view directory = search_path.substr(begin, end - begin);
        directories.push_back(directory.empty() ? std::string_view(".") : directory);
        begin = end + 1;
    }
    return directories;
}

}  // namespace kesh_e2e
