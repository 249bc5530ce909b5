// Which cases a command line selects. A pure function, shared by --list and
// by the run itself, so the two can never disagree.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "check/case_table.h"

namespace kesh_e2e {

struct Selection {
    std::vector<const CaseEntry*> cases;  // in table order
    std::size_t filtered_out = 0;
};

// Without filters every case is selected; otherwise a case is selected when
// any filter matches its name. A case that any skip pattern matches is left
// out. Matching is by substring, or by whole name with `exact`.
Selection select_cases(CaseTable table, const std::vector<std::string>& filters,
                       const std::vector<std::string>& skips, bool exact);

}  // namespace kesh_e2e
