// Descriptors on POSIX systems.
#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kesh_e2e {

void close_descriptor(int fd) noexcept { ::close(fd); }

int make_cloexec_pipe(UniqueFd& read_end, UniqueFd& write_end) noexcept {
    int fds[2];
    if (const int error = open_cloexec_pipe(fds); error != 0)
        return error;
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

}  // namespace kesh_e2e
