// POSIX programs find their per-user directories from HOME and the XDG
// variables alone: nothing more to set.
#include "hook/tool_environment.h"

namespace kesh_e2e {

void point_system_directories(Command&, const std::filesystem::path&) {}

}  // namespace kesh_e2e
