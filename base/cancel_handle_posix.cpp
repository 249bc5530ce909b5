// The cancel handle on POSIX systems: a descriptor.
#include "base/cancel_handle.h"

#include "base/eintr.h"

namespace kesh_e2e {

bool is_cancelled(CancelHandle handle) noexcept { return is_readable(handle); }

}  // namespace kesh_e2e
