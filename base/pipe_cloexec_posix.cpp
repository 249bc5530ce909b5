// A close-on-exec pipe in two steps, taken while no child is being started
// (under hold_cleanups_exclusively), so that no child inherits an end.
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/cleanup_registry.h"

namespace kesh_e2e {

int open_cloexec_pipe(int (&fds)[2]) noexcept {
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
    return 0;
}

}  // namespace kesh_e2e
