/*
 * Runs a table of filter, skip and exact combinations through select_cases over the hook chain
 * cases. Each row checks the chosen names in order, then the count of cases left out. The first
 * row lists the whole suite, so adding or renaming a hook chain case means updating the expected
 * lists here.
 */
#include <gtest/gtest.h>

#include "cases/hook_chain_cases.h"

#include <string>
#include <vector>

#include "runner/selection.h"

namespace kesh_e2e {
namespace {

std::vector<std::string> names_of(const Selection& selection) {
    std::vector<std::string> names;
    for (const CaseEntry* entry : selection.cases)
        names.emplace_back(entry->name);
    return names;
}

struct SelectionRow {
    std::vector<std::string> filters;
    std::vector<std::string> skips;
    // Applies to skips as well as filters: with it set, the skip "hook_idle_sets" removes nothing,
    // because no case has exactly that name.
    bool exact;
    // Compared as a vector, so order counts. Several filters widen the choice, while a matching
    // skip removes a case even if a filter chose it.
    std::vector<std::string> expected;
};

TEST(Selection, FiltersSkipsAndExactMatching) {
    const std::vector<SelectionRow> rows = {
        {{}, {}, false,
         {"full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready", "hook_check_drains_pending_message",
          "hook_check_no_messages_returns_empty", "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
          "session_cache_populated_on_lookup"}},
        {{"hook_idle"}, {}, false, {"hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready"}},
        {{"cache", "chain"}, {}, false, {"full_hook_chain_deliver_check_idle", "session_cache_populated_on_lookup"}},
        {{"hook_idle"}, {"sets"}, false, {"hook_idle_leaves_messages_for_poll"}},
        {{}, {"hook_check", "idle"}, false, {"session_cache_populated_on_lookup"}},
        {{"hook_idle"}, {}, true, {}},
        {{"hook_idle_sets_idle_ready"}, {}, true, {"hook_idle_sets_idle_ready"}},
        {{}, {"hook_idle_sets"}, true,
         {"full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready", "hook_check_drains_pending_message",
          "hook_check_no_messages_returns_empty", "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
          "session_cache_populated_on_lookup"}},
        {{"HOOK"}, {}, false, {}},
    };
    for (const SelectionRow& row : rows) {
        Selection selection = select_cases(hook_chain_cases(), row.filters, row.skips, row.exact);
        EXPECT_EQ(names_of(selection), row.expected) << "filters " << ::testing::PrintToString(row.filters)
                                                      << " skips " << ::testing::PrintToString(row.skips);
        // Skipped cases count too: filter "hook_idle" with skip "sets" keeps one of seven, so six
        // are filtered out.
        EXPECT_EQ(selection.filtered_out, hook_chain_cases().size() - row.expected.size());
    }
}

}  // namespace
}  // namespace kesh_e2e
