// The child closes every descriptor above 2 as it starts (glibc).
#include "process/spawn_port.h"

namespace kesh_e2e {

int keep_descriptors_from_child(posix_spawn_file_actions_t& actions, short&) noexcept {
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace kesh_e2e
