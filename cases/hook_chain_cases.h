// The suite's cases, ascending by name. The table is generated at build time
// from cases/hook_chain.cpp, so every name's position matches the source.
#pragma once

#include "check/case_table.h"

namespace kesh_e2e {

CaseTable hook_chain_cases();

}  // namespace kesh_e2e
