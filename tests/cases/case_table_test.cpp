/*
 * Compares the table of hook chain cases with the source text that the cases are written in. One
 * test reads that source from disk and looks up each entry's recorded position in it; the other
 * sorts the entries by line and compares the names with a fixed list. Adding, renaming or moving a
 * case can therefore require a change here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cases/hook_chain_cases.h"

namespace kesh_e2e {
namespace {

std::vector<std::string> source_lines() {
    // A file that cannot be opened yields no lines, which the caller's first assertion reports.
    std::ifstream in(KESH_CASES_SOURCE);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(CaseTable, EntriesAreSortedAndPointAtTheirNamesInTheSource) {
    const std::vector<std::string> lines = source_lines();
    ASSERT_FALSE(lines.empty());
    ASSERT_FALSE(hook_chain_cases().empty()) << "an empty table would pass every check below";
    EXPECT_TRUE(std::is_sorted(hook_chain_cases().begin(), hook_chain_cases().end(),
                               [](const CaseEntry& a, const CaseEntry& b) { return a.name < b.name; }));
    for (const CaseEntry& entry : hook_chain_cases()) {
        SCOPED_TRACE(std::string(entry.name));
        EXPECT_EQ(entry.source_file, "cases/hook_chain.cpp");
        EXPECT_NE(entry.function, nullptr);
        // Has to stop the test on failure, since the line number indexes `lines` below.
        ASSERT_LE(entry.start_line, lines.size());
        EXPECT_EQ(entry.end_line, entry.start_line);
        // Lines and columns count from 1, indexes from 0: a name at column 6 is read from index 5.
        EXPECT_EQ(lines[entry.start_line - 1].substr(entry.start_column - 1, entry.name.size()), entry.name);
        // The end column is one past the name: 25 characters starting at column 6 end at column
        // 31.
        EXPECT_EQ(entry.end_column - entry.start_column, entry.name.size());
    }
}

TEST(CaseTable, SourceOrderPutsTheEmptyCheckFirstAndTheChainLast) {
    std::vector<const CaseEntry*> by_line;
    for (const CaseEntry& entry : hook_chain_cases())
        by_line.push_back(&entry);
    // Sorts pointers, so the table itself stays in name order, where
    // full_hook_chain_deliver_check_idle would come first rather than last.
    std::sort(by_line.begin(), by_line.end(),
              [](const CaseEntry* a, const CaseEntry* b) { return a->start_line < b->start_line; });
    std::vector<std::string_view> names;
    for (const CaseEntry* entry : by_line)
        names.push_back(entry->name);
    EXPECT_EQ(names, (std::vector<std::string_view>{
                         "hook_check_no_messages_returns_empty", "hook_check_drains_pending_message",
                         "hook_check_clears_idle_ready", "hook_idle_sets_idle_ready",
                         "hook_idle_leaves_messages_for_poll", "session_cache_populated_on_lookup",
                         "full_hook_chain_deliver_check_idle"}));
}

}  // namespace
}  // namespace kesh_e2e
