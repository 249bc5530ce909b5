// The checks that --stress adds, ascending by name: many runs of the tool at
// once on one home. Generated at build time from cases/stress.cpp, as the
// case table is from cases/hook_chain.cpp.
#pragma once

#include "check/case_table.h"

namespace kesh_e2e {

CaseTable stress_cases();

}  // namespace kesh_e2e
