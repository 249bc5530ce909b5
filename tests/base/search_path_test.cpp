/*
 * Checks how path_directories splits a PATH, with one table that serves every system's separator.
 */
#include "base/search_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"

namespace kesh_e2e {
namespace {

// A PATH written with '|' for the system's separator.
std::string with_separator(std::string text) {
    for (char& c : text)
        if (c == '|') c = system_facts.path_list_separator;
    return text;
}

// Each separator adds one entry, so "" gives one current directory and "|" gives two; order is
// kept.
TEST(PathDirectories, SplitAsAShellDoesWithEmptyEntriesAsTheCurrentDirectory) {
    const struct {
        std::string path;
        std::vector<std::string_view> directories;
    } rows[] = {
        {"", {"."}},
        {"/bin", {"/bin"}},
        {"/usr/bin|/bin", {"/usr/bin", "/bin"}},
        {"|/bin", {".", "/bin"}},
        {"/bin|", {"/bin", "."}},
        {"/a||/b", {"/a", ".", "/b"}},
        {"|", {".", "."}},
    };
    for (const auto& row : rows) {
        // Held in a variable because the directories are compared as views, which need their text
        // alive.
        const std::string path = with_separator(row.path);
        EXPECT_EQ(path_directories(path), row.directories) << "PATH=" << path;
    }
}

}  // namespace
}  // namespace kesh_e2e
