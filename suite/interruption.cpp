/*
 * Receives SIGINT and SIGTERM on one watching thread, through a descriptor instead of signal
 * handlers. The constructor blocks the signals, opens their descriptor and starts the thread,
 * which polls for a signal or for the destructor's stop event. The first signal is recorded and
 * raises the cancel event; a later one runs the registered cleanups and exits.
 */
#include "suite/interruption.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "suite/cleanup_registry.h"

namespace kesh_e2e {
namespace {

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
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

}  // namespace

InterruptWatch::InterruptWatch() : stop_(make_eventfd()), cancel_(make_eventfd()) {
    const sigset_t set = interrupt_signals();
    // Blocking comes before signalfd: an unblocked signal would take its default action and kill
    // the program instead of waiting in the descriptor.
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot block SIGINT and SIGTERM");
    signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_)
        throw std::system_error(errno, std::generic_category(), "cannot receive SIGINT and SIGTERM");
    // Started last, since watch uses the descriptors made above.
    watcher_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch() {
    raise_event(stop_.get());
    watcher_.join();
    // The signals stay blocked: one that arrives now, with the report already
    // written, must not kill the program by its default action either.
}

void InterruptWatch::watch() noexcept {
    for (;;) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop wins over a signal that became readable at the same time.
        if (fds[1].revents != 0)
            return;
        signalfd_siginfo info{};
        if (read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        const int signal = static_cast<int>(info.ssi_signo);
        int expected = 0;
        // The exchange succeeds while signal_ is still 0, so a later signal cannot replace the
        // first one's number.
        if (signal_.compare_exchange_strong(expected, signal)) {
            say(signal == SIGINT ? "\nkesh-e2e: interrupted; stopping the running tools and cleaning up "
                                   "(press Ctrl-C again to stop at once)\n"
                                 : "\nkesh-e2e: terminated; stopping the running tools and cleaning up\n");
            raise_event(cancel_.get());
            continue;
        }
        say("\nkesh-e2e: stopping at once\n");
        run_registered_cleanups();
        // The status comes from the first signal: SIGINT followed by SIGTERM gives 128 + 2 = 130.
        // _exit runs no destructors, so the cleanups must come before it.
        _exit(128 + signal_.load());
    }
}

}  // namespace kesh_e2e
