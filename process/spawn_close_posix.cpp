// The child cannot close what it inherits, so what this process itself
// inherited is made close-on-exec before its first child starts; every
// descriptor the suite opens is close-on-exec from the start.
#include "process/spawn_port.h"

#include "base/unique_fd.h"

namespace kesh_e2e {

int keep_descriptors_from_child(posix_spawn_file_actions_t&, short&) noexcept {
    static const bool inherited_marked = [] {
        mark_open_descriptors_cloexec();
        return true;
    }();
    (void)inherited_marked;
    return 0;
}

}  // namespace kesh_e2e
