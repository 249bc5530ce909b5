// Without POSIX_SPAWN_SETSID the child leads a process group of its own in
// the suite's session.
#include "process/spawn_port.h"

namespace kesh_e2e {

int give_child_own_group(posix_spawnattr_t& attributes, short& flags) noexcept {
    flags |= POSIX_SPAWN_SETPGROUP;
    return ::posix_spawnattr_setpgroup(&attributes, 0);
}

}  // namespace kesh_e2e
