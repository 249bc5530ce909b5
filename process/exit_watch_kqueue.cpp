// Watching a child's end through a kqueue with EVFILT_PROC (macOS, the
// BSDs): readable once the exit event is queued.
#include "process/exit_watch.h"

#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>

namespace kesh_e2e {

struct ExitWatch::Extra {};

ExitWatch::ExitWatch(pid_t pid) {
    fd_.reset(::kqueue());
    if (!fd_)
        return;
    ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
    struct kevent change;
    EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::kevent(fd_.get(), &change, 1, nullptr, 0, nullptr) != 0) {
        // ESRCH: it has ended already; a watch that never fires would hang.
        fd_.reset();
    }
}

ExitWatch::~ExitWatch() { reset(); }

bool ExitWatch::ended() {
    struct kevent event;
    const timespec zero{};
    return ::kevent(fd_.get(), nullptr, 0, &event, 1, &zero) > 0;
}

void ExitWatch::reset() noexcept { fd_.reset(); }

}  // namespace kesh_e2e
