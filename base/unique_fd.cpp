#include "base/unique_fd.h"

#ifdef _WIN32
#include <io.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <vector>

#include <cerrno>
#include <system_error>

#include "base/cleanup_registry.h"

namespace kesh_e2e {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    // On Linux the descriptor is gone even when close reports EINTR: never retry.
    if (old >= 0 && old != fd) {
#ifdef _WIN32
        ::_close(old);
#else
        ::close(old);
#endif
    }
}

#ifndef _WIN32

int make_cloexec_pipe(UniqueFd& read_end, UniqueFd& write_end) noexcept {
    int fds[2];
#ifdef KESH_HAVE_PIPE2
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return errno;
#else
    try {
        const auto no_child_starting = hold_cleanups_exclusively();
        if (::pipe(fds) != 0)
            return errno;
        if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
            const int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return error;
        }
    } catch (const std::system_error& error) {
        return error.code().value();
    }
#endif
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
}

namespace {

void mark_cloexec(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

void mark_open_descriptors_cloexec() noexcept {
    // Asking every possible number is complete everywhere; where the limit
    // is too high for that, the system's list of open descriptors is read.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit > 0 && limit <= 65536) {
        for (int fd = 3; fd < limit; ++fd)
            mark_cloexec(fd);
        return;
    }
    DIR* dir = ::opendir("/dev/fd");
    if (dir == nullptr)
        return;
    try {
        std::vector<int> open;
        while (const dirent* entry = ::readdir(dir))
            if (const int fd = std::atoi(entry->d_name); fd > 2 && fd != ::dirfd(dir))
                open.push_back(fd);
        ::closedir(dir);
        for (int fd : open)
            mark_cloexec(fd);
    } catch (...) {
        ::closedir(dir);
    }
}

#endif  // !_WIN32

}  // namespace kesh_e2e
