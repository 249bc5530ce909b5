/*
 * Takes the tool's path from the case that is currently running.
 */
#include "hook/tool_path.h"

#include "check/case_context.h"

namespace kesh_e2e {

std::filesystem::path tool_exe_path() { return this_case().tool(); }

}  // namespace kesh_e2e
