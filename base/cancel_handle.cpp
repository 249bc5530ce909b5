/*
 * Looks at the handle with a zero wait, so a manual-reset event or a readable descriptor stays
 * raised for other observers.
 */
#include "base/cancel_handle.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "base/eintr.h"
#endif

namespace kesh_e2e {

bool is_cancelled(CancelHandle handle) noexcept {
#ifdef _WIN32
    return handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
#else
    return is_readable(handle);
#endif
}

}  // namespace kesh_e2e
