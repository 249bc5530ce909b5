// How full a pipe is, unknown: the output store grows as reads come instead.
#include "process/spawn_port.h"

namespace kesh_e2e {

std::size_t bytes_buffered(int) noexcept { return 0; }

}  // namespace kesh_e2e
