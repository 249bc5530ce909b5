// Orphans on Windows: none. Every process a tool starts stays in the tool's
// job (see job_windows.h), where its run names and kills it.
#include "process/orphans.h"

namespace kesh_e2e {

bool adopt_orphans() noexcept { return false; }

bool shield_from_tools() noexcept { return false; }

std::vector<Leftover> collect_all_leftovers(std::chrono::milliseconds) { return {}; }

}  // namespace kesh_e2e
