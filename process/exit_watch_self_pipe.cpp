// Watching a child's end where the system has no descriptor for it: a pipe
// that a SIGCHLD handler writes to, and a look at the child (without
// reaping it) each time the pipe is readable.
#include "process/exit_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/eintr.h"

namespace kesh_e2e {
namespace {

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
}  // namespace

struct ExitWatch::Extra {
    pid_t pid;
    UniqueFd write_end;
    int slot = -1;             // where the SIGCHLD handler finds write_end
    bool was_blocked = false;  // SIGCHLD was blocked on the watching thread
};

ExitWatch::ExitWatch(pid_t pid) : extra_(std::make_unique<Extra>(Extra{pid, {}})) {
    install_handler_once();
    if (make_cloexec_pipe(fd_, extra_->write_end) != 0)
        return;
    sigset_t child_signal, old_mask;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    if (::pthread_sigmask(SIG_UNBLOCK, &child_signal, &old_mask) == 0)
        extra_->was_blocked = sigismember(&old_mask, SIGCHLD) == 1;
    ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(extra_->write_end.get(), F_SETFL, O_NONBLOCK);
    for (int i = 0; i < slot_count; ++i) {
        int expected = -1;
        if (slots[i].compare_exchange_strong(expected, extra_->write_end.get())) {
            extra_->slot = i;
            break;
        }
    }
    if (extra_->slot < 0) {
        fd_.reset();  // more watches than slots: the caller asks the child itself
        extra_->write_end.reset();
        return;
    }
    // A child that ended before the slot was filled sent its SIGCHLD to nobody.
    if (child_has_ended(extra_->pid)) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(extra_->write_end.get(), &byte, 1);
    }
}

ExitWatch::~ExitWatch() { reset(); }

bool ExitWatch::ended() {
    char buffer[64];
    while (::read(fd_.get(), buffer, sizeof buffer) > 0) {
    }
    return child_has_ended(extra_->pid);
}

void ExitWatch::reset() noexcept {
    if (extra_->slot >= 0) {
        slots[extra_->slot].store(-1);
        extra_->slot = -1;
        while (handlers_running.load() != 0) {
        }
    }
    extra_->write_end.reset();
    if (extra_->was_blocked) {
        sigset_t child_signal;
        sigemptyset(&child_signal);
        sigaddset(&child_signal, SIGCHLD);
        ::pthread_sigmask(SIG_BLOCK, &child_signal, nullptr);
        extra_->was_blocked = false;
    }
    fd_.reset();
}

}  // namespace kesh_e2e
