// Pipe buffers of the size the system gives.
#include "process/spawn_port.h"

namespace kesh_e2e {

void enlarge_pipe(int) noexcept {}

}  // namespace kesh_e2e
