#include "process/exit_watch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/eintr.h"

namespace kesh_e2e {

ExitWatch::ExitWatch(pid_t pid) {
#ifdef SYS_pidfd_open
    fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
#endif
}

bool ExitWatch::wait(int timeout_ms) const noexcept {
    if (!fd_)
        return false;
    pollfd entry{fd_.get(), POLLIN, 0};
    return retry_on_eintr([&] { return ::poll(&entry, 1, timeout_ms); }) > 0;
}

}  // namespace kesh_e2e
