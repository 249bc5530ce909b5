// A session of its own makes the child the leader of a new process group
// too, and leaves it without a controlling terminal.
#include "process/spawn_port.h"

namespace kesh_e2e {

int give_child_own_group(posix_spawnattr_t&, short& flags) noexcept {
    flags |= POSIX_SPAWN_SETSID;
    return 0;
}

}  // namespace kesh_e2e
