// Sole owner of one Windows handle.
#pragma once

#ifdef _WIN32
#include <utility>

namespace kesh_e2e {

// Holds a HANDLE (as void*, so that this header needs no <windows.h>). Both
// null and INVALID_HANDLE_VALUE mean "none": the API returns either.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(void* handle) noexcept : handle_(normal(handle)) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept;
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    void* get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return valid(); }
    void* release() noexcept { return std::exchange(handle_, nullptr); }
    // Closes the handle now, if one is held, and takes `handle`.
    void reset(void* handle = nullptr) noexcept;

private:
    static void* normal(void* handle) noexcept {
        return handle == reinterpret_cast<void*>(static_cast<long long>(-1)) ? nullptr : handle;
    }
    void* handle_ = nullptr;
};

}  // namespace kesh_e2e
#endif
