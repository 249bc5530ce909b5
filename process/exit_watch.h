// Knowing when a child has ended without reaping it, as a descriptor that a
// poll loop can wait on beside the child's pipes. The system decides how,
// each way in a file of its own: a pidfd (Linux, exit_watch_pidfd.cpp), a
// kqueue with EVFILT_PROC (macOS, the BSDs, exit_watch_kqueue.cpp), or else
// a pipe that a SIGCHLD handler writes to (exit_watch_self_pipe.cpp).
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/unique_fd.h"

namespace kesh_e2e {

class ExitWatch {
public:
    // Watches the child `pid` of this process, which is not reaped yet. With
    // the SIGCHLD pipe, the signal is unblocked on the calling thread while
    // the watch lives, so it is delivered whatever mask the program set; the
    // watch is then made, polled and dropped on one thread.
    explicit ExitWatch(pid_t pid);
    ~ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // Readable once the child may have ended; -1 when none could be made,
    // and the caller then asks the child itself now and then.
    int fd() const noexcept { return fd_.get(); }
    bool valid() const noexcept { return fd_.valid(); }

    // Called when fd() is readable: true when the child has ended. A SIGCHLD
    // for another child also makes the descriptor readable; that is taken
    // in and answered false.
    bool ended();

    // Waits up to `timeout_ms` for the child to end; true once it has. Without
    // a descriptor it returns false at once.
    bool wait(int timeout_ms);

    // Stops watching, once the end has been seen.
    void reset() noexcept;

    // What one way of watching keeps beside the descriptor; null for those
    // that keep nothing.
    struct Extra;

private:
    UniqueFd fd_;
    std::unique_ptr<Extra> extra_;
};

}  // namespace kesh_e2e
