// Sole owner of one file descriptor.
#pragma once

#include <utility>

namespace kesh_e2e {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor now, if one is held.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Closes `fd`, the way the system's C library does (unique_fd_posix.cpp,
// unique_fd_windows.cpp).
void close_descriptor(int fd) noexcept;

#ifndef _WIN32
// Makes a pipe whose two ends are close-on-exec. The two steps run while no
// child is being started (under hold_cleanups_exclusively), so no child
// inherits an end.
// Returns 0, or the errno of the failure.
int make_cloexec_pipe(UniqueFd& read_end, UniqueFd& write_end) noexcept;

// The same into bare descriptors (pipe_cloexec_posix.cpp).
int open_cloexec_pipe(int (&fds)[2]) noexcept;

// Makes close-on-exec every descriptor above 2 that is open now: for
// systems whose child start cannot close them, so that what this process
// inherited from its own parent does not reach its children either.
void mark_open_descriptors_cloexec() noexcept;
#endif

}  // namespace kesh_e2e
