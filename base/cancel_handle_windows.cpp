// The cancel handle on Windows: a manual-reset event.
#include "base/cancel_handle.h"

#include <windows.h>

namespace kesh_e2e {

bool is_cancelled(CancelHandle handle) noexcept {
    return handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

}  // namespace kesh_e2e
