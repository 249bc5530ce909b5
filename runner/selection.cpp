/*
 * Picks cases in one pass over the table, testing each name against the filters and then the
 * skips.
 */
#include "runner/selection.h"

#include <algorithm>

namespace kesh_e2e {

Selection select_cases(CaseTable table, const std::vector<std::string>& filters,
                       const std::vector<std::string>& skips, bool exact) {
    auto matches = [exact](std::string_view name, const std::string& pattern) {
        return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
    };
    auto any_match = [&](std::string_view name, const std::vector<std::string>& patterns) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& pattern) { return matches(name, pattern); });
    };

    Selection selection;
    for (const CaseEntry& entry : table) {
        bool wanted = filters.empty() || any_match(entry.name, filters);
        // A skip wins over a filter. The stored pointers refer to the table's entries, which must
        // outlive the selection.
        if (wanted && !any_match(entry.name, skips))
            selection.cases.push_back(&entry);
    }
    // Counts unmatched and skipped cases alike: of 10 entries, 4 matching a filter and 1 of those
    // skipped, 3 are selected and 7 filtered out.
    selection.filtered_out = table.size() - selection.cases.size();
    return selection;
}

}  // namespace kesh_e2e
