/*
 * Move assignment hands over through reset, which closes the handle held before.
 */
#include "base/unique_handle.h"

#ifdef _WIN32
#include <windows.h>

namespace kesh_e2e {

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueHandle::reset(void* handle) noexcept {
    void* const old = std::exchange(handle_, normal(handle));
    // Resetting to the handle already held must leave it open.
    if (old != nullptr && old != handle_)
        CloseHandle(old);
}

}  // namespace kesh_e2e
#endif
