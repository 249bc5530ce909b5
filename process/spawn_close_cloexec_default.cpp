// Every descriptor but the file actions' targets is closed on exec (macOS).
#include "process/spawn_port.h"

namespace kesh_e2e {

int keep_descriptors_from_child(posix_spawn_file_actions_t&, short& flags) noexcept {
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    return 0;
}

}  // namespace kesh_e2e
