#include "process/exit_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>

#include "base/eintr.h"

#if defined(KESH_HAVE_PIDFD)
#include <sys/syscall.h>
#elif defined(KESH_HAVE_KQUEUE_PROC)
#include <sys/event.h>
#include <sys/time.h>
#endif

namespace kesh_e2e {
namespace {

#if !defined(KESH_HAVE_PIDFD) && !defined(KESH_HAVE_KQUEUE_PROC)
// The write ends of the watches under way. The handler runs on any thread at
// any time, so it reads them from fixed slots of atomics; a write that finds
// the pipe full changes nothing, as one byte in it is enough.
constexpr int slot_count = 256;
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only use lock-free atomics");
std::atomic<int> slots[slot_count];
// Handlers running now: a watch that ends waits for them before it closes
// its write end, so that no handler writes to a number reused meanwhile.
// The handler counts itself in and then reads a slot; reset() clears the slot
// and then reads the count. Both pairs are sequentially consistent, so at
// least one side sees the other.
std::atomic<int> handlers_running{0};

extern "C" void on_child_state(int) {
    const int saved = errno;
    handlers_running.fetch_add(1);
    for (auto& slot : slots) {
        const int fd = slot.load();
        if (fd >= 0) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
        }
    }
    handlers_running.fetch_sub(1);
    errno = saved;
}

void install_handler_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (auto& slot : slots)
            slot.store(-1);
        struct sigaction action {};
        action.sa_handler = on_child_state;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        ::sigaction(SIGCHLD, &action, nullptr);
    });
}

bool child_has_ended(pid_t pid) {
    siginfo_t info{};
    if (retry_on_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT); }) <
        0)
        return errno == ECHILD;
    return info.si_pid != 0;
}
#endif

}  // namespace

ExitWatch::ExitWatch(pid_t pid) : pid_(pid) {
#if defined(KESH_HAVE_PIDFD)
    fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#elif defined(KESH_HAVE_KQUEUE_PROC)
    fd_.reset(::kqueue());
    if (fd_) {
        ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
        struct kevent change;
        EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
        if (::kevent(fd_.get(), &change, 1, nullptr, 0, nullptr) != 0) {
            // ESRCH: it has ended already; a watch that never fires would hang.
            fd_.reset();
        }
    }
#else
    install_handler_once();
    if (make_cloexec_pipe(fd_, write_end_) != 0)
        return;
    sigset_t child_signal, old_mask;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    if (::pthread_sigmask(SIG_UNBLOCK, &child_signal, &old_mask) == 0)
        was_blocked_ = sigismember(&old_mask, SIGCHLD) == 1;
    ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(write_end_.get(), F_SETFL, O_NONBLOCK);
    for (int i = 0; i < slot_count; ++i) {
        int expected = -1;
        if (slots[i].compare_exchange_strong(expected, write_end_.get())) {
            slot_ = i;
            break;
        }
    }
    if (slot_ < 0) {
        fd_.reset();  // more watches than slots: the caller asks the child itself
        write_end_.reset();
        return;
    }
    // A child that ended before the slot was filled sent its SIGCHLD to nobody.
    if (child_has_ended(pid_)) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(write_end_.get(), &byte, 1);
    }
#endif
}

ExitWatch::~ExitWatch() { reset(); }

bool ExitWatch::wait(int timeout_ms) {
    if (!fd_)
        return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning on zero timeouts.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd entry{fd_.get(), POLLIN, 0};
        const int ready = retry_on_eintr([&] { return ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0))); });
        if (ready > 0 && ended())
            return true;
        if (ready <= 0 && left <= 0)
            return false;
    }
}

bool ExitWatch::ended() {
#if defined(KESH_HAVE_PIDFD)
    return true;
#elif defined(KESH_HAVE_KQUEUE_PROC)
    struct kevent event;
    const timespec zero{};
    return ::kevent(fd_.get(), nullptr, 0, &event, 1, &zero) > 0;
#else
    char buffer[64];
    while (::read(fd_.get(), buffer, sizeof buffer) > 0) {
    }
    return child_has_ended(pid_);
#endif
}

void ExitWatch::reset() noexcept {
#if !defined(KESH_HAVE_PIDFD) && !defined(KESH_HAVE_KQUEUE_PROC)
    if (slot_ >= 0) {
        slots[slot_].store(-1);
        slot_ = -1;
        while (handlers_running.load() != 0) {
        }
    }
    write_end_.reset();
    if (was_blocked_) {
        sigset_t child_signal;
        sigemptyset(&child_signal);
        sigaddset(&child_signal, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &child_signal, nullptr);
        was_blocked_ = false;
    }
#endif
    fd_.reset();
}

}  // namespace kesh_e2e
