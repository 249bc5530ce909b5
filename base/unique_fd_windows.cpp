// Descriptors of the C runtime on Windows.
#include "base/unique_fd.h"

#include <io.h>

namespace kesh_e2e {

void close_descriptor(int fd) noexcept { ::_close(fd); }

}  // namespace kesh_e2e
