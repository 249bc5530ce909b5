#include "runner/interruption.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "base/cleanup_registry.h"

namespace kesh_e2e {
namespace {

static_assert(SIGHUP == 1 && SIGINT == 2 && SIGQUIT == 3 && SIGTERM == 15);

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : terminating_signals)
        sigaddset(&set, signal);
    return set;
}

UniqueFd make_eventfd() {
    UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "cannot create an event descriptor");
    return fd;
}

// An eventfd that has been written once stays readable for every poller.
void raise_event(int fd) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void say(const char* text) noexcept { [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, std::strlen(text)); }

const char* first_notice(int signal) noexcept {
    switch (signal) {
    case SIGINT:
        return "\nkesh-e2e: interrupted; stopping the running tools and cleaning up "
               "(press Ctrl-C again to stop at once)\n";
    case SIGHUP: return "\nkesh-e2e: hung up; stopping the running tools and cleaning up\n";
    case SIGQUIT: return "\nkesh-e2e: quit; stopping the running tools and cleaning up\n";
    default: return "\nkesh-e2e: terminated; stopping the running tools and cleaning up\n";
    }
}

// Reads one pending signal, or 0.
int read_signal(int fd) noexcept {
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

}  // namespace

InterruptWatch::InterruptWatch() : stop_(make_eventfd()), cancel_(make_eventfd()) {
    const sigset_t set = interrupt_signals();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot block the terminating signals");
    signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_)
        throw std::system_error(errno, std::generic_category(), "cannot receive the terminating signals");
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        // No thread to spare (a low process limit): the signals stay blocked
        // and pending, and are taken where the runner looks for them.
    }
}

InterruptWatch::~InterruptWatch() {
    if (watcher_.joinable()) {
        raise_event(stop_.get());
        watcher_.join();
    }
    // The signals stay blocked: one that arrives now, with the report already
    // written, must not kill the program by its default action either.
}

int InterruptWatch::cancel_fd() const noexcept {
    // Without the watching thread, a pending signal keeps the signal
    // descriptor itself readable until it is taken.
    return watcher_.joinable() || signal_.load() != 0 ? cancel_.get() : signals_.get();
}

int InterruptWatch::signal_number() noexcept {
    if (!watcher_.joinable() && signal_.load() == 0)
        if (const int signal = read_signal(signals_.get()); signal != 0)
            take(signal);
    return signal_.load();
}

void InterruptWatch::take(int signal) noexcept {
    int expected = 0;
    if (signal_.compare_exchange_strong(expected, signal)) {
        say(first_notice(signal));
        raise_event(cancel_.get());
    }
}

void InterruptWatch::watch() noexcept {
    for (;;) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const int signal = read_signal(signals_.get());
        if (signal == 0)
            continue;
        if (signal_.load() == 0) {
            take(signal);
            continue;
        }
        say("\nkesh-e2e: stopping at once\n");
        run_registered_cleanups();
        _exit(128 + signal_.load());
    }
}

}  // namespace kesh_e2e
