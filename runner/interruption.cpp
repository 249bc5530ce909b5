#include "runner/interruption.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#ifdef KESH_HAVE_EVENTFD
#include <sys/eventfd.h>
#endif
#ifdef KESH_HAVE_SIGNALFD
#include <sys/signalfd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/cleanup_registry.h"

namespace kesh_e2e {
namespace {

void say(const char* text) noexcept { [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, std::strlen(text)); }

// The signals that end a program by default, can be caught, and are not
// the sign of a fault in the program itself (SIGSEGV, SIGBUS and the like
// stay as they are): each one stops the suite as SIGTERM does.
struct NamedSignal {
    int number;
    const char* name;
};
constexpr NamedSignal stopping_signals[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},
#ifdef SIGPOLL
    {SIGPOLL, "SIGPOLL"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
};

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const NamedSignal& signal : stopping_signals)
        sigaddset(&set, signal.number);
#ifdef SIGRTMIN
    // The C library keeps the first few for itself; SIGRTMIN is the first it leaves.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
#endif
    return set;
}

// "SIGUSR1", "SIGRTMIN+3": in the same words under any locale.
void say_signal_name(int signal) noexcept {
    for (const NamedSignal& known : stopping_signals)
        if (known.number == signal) {
            say(known.name);
            return;
        }
    char text[32] = "signal ";
    std::size_t at = std::strlen(text);
    int number = signal;
#ifdef SIGRTMIN
    if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        std::memcpy(text, "SIGRTMIN+", 10);
        at = 9;
        number = signal - SIGRTMIN;
    }
#endif
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && count < 11);
    while (count > 0 && at + 1 < sizeof text)
        text[at++] = digits[--count];
    text[at] = '\0';
    say(text);
}

void say_first_notice(int signal) noexcept {
    switch (signal) {
    case SIGINT:
        say("\nkesh-e2e: interrupted; stopping the running tools and cleaning up "
            "(press Ctrl-C again to stop at once)\n");
        return;
    case SIGHUP: say("\nkesh-e2e: hung up; stopping the running tools and cleaning up\n"); return;
    case SIGQUIT: say("\nkesh-e2e: quit; stopping the running tools and cleaning up\n"); return;
    case SIGTERM: say("\nkesh-e2e: terminated; stopping the running tools and cleaning up\n"); return;
    default:
        say("\nkesh-e2e: stopped by ");
        say_signal_name(signal);
        say("; stopping the running tools and cleaning up\n");
    }
}

#if !defined(KESH_HAVE_EVENTFD) || !defined(KESH_HAVE_SIGNALFD)
void make_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a descriptor non-blocking");
}

void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    if (const int error = make_cloexec_pipe(read_end, write_end); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot create a pipe");
    make_nonblocking(read_end.get());
    make_nonblocking(write_end.get());
}
#endif

#ifndef KESH_HAVE_SIGNALFD
// Where no thread could be started, a handler passes each signal's number
// through this pipe; the handler may only touch what is safe in a handler.
std::atomic<int> signal_pipe_write{-1};

extern "C" void pass_signal_on(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = write(signal_pipe_write.load(), &number, 1);
    errno = saved;
}
#endif

}  // namespace

InterruptWatch::Beacon::Beacon() {
#ifdef KESH_HAVE_EVENTFD
    read_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!read_)
        throw std::system_error(errno, std::generic_category(), "cannot create an event descriptor");
#else
    make_pipe(read_, write_);
#endif
}

// Nothing ever reads a beacon, so one write keeps it readable for good.
void InterruptWatch::Beacon::raise() noexcept {
#ifdef KESH_HAVE_EVENTFD
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(read_.get(), &one, sizeof one);
#else
    const char one = 1;
    [[maybe_unused]] ssize_t n = write(write_.get(), &one, 1);
#endif
}

InterruptWatch::InterruptWatch() {
    const sigset_t set = interrupt_signals();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot block the terminating signals");
#ifdef KESH_HAVE_SIGNALFD
    signals_.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_)
        throw std::system_error(errno, std::generic_category(), "cannot receive the terminating signals");
#endif
    try {
        watcher_ = std::thread([this] { watch(); });
        return;
    } catch (const std::system_error&) {
        // No thread to spare (a low process limit): the signals are taken
        // where the runner looks for them, between steps and by cancel_handle.
    }
#ifndef KESH_HAVE_SIGNALFD
    make_pipe(signals_, signals_write_);
    signal_pipe_write.store(signals_write_.get());
    struct sigaction action{};
    action.sa_handler = pass_signal_on;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&set, signal) == 1 && sigaction(signal, &action, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot receive the terminating signals");
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
}

InterruptWatch::~InterruptWatch() {
    if (watcher_.joinable()) {
        stopping_.store(true);
        stop_.raise();
#ifndef KESH_HAVE_SIGNALFD
        // The watcher waits in sigwait, which only a signal ends. Once
        // stopping_ is set it reads the signal as a request to leave.
        pthread_kill(watcher_.native_handle(), SIGTERM);
#endif
        watcher_.join();
    }
#ifndef KESH_HAVE_SIGNALFD
    if (signals_write_) {
        // Blocked again before the pipe closes, so the handler never writes
        // to a descriptor that is gone or reused.
        const sigset_t set = interrupt_signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        signal_pipe_write.store(-1);
    }
#endif
    // The signals stay blocked: one that arrives now, with the report already
    // written, must not kill the program by its default action either.
}

CancelHandle InterruptWatch::cancel_handle() const noexcept {
    // Without the watching thread, a pending signal keeps the signal
    // descriptor itself readable until it is taken.
    return watcher_.joinable() || signal_.load() != 0 ? cancel_.fd() : signals_.get();
}

int InterruptWatch::signal_number() noexcept {
    if (!watcher_.joinable() && signal_.load() == 0)
        if (const int signal = take_pending(); signal != 0)
            take(signal);
    return signal_.load();
}

// Reads one signal from signals_ without waiting, or 0.
int InterruptWatch::take_pending() noexcept {
#ifdef KESH_HAVE_SIGNALFD
    signalfd_siginfo info{};
    if (read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
#else
    unsigned char number = 0;
    if (read(signals_.get(), &number, 1) != 1)
        return 0;
    return number;
#endif
}

void InterruptWatch::take(int signal) noexcept {
    int expected = 0;
    if (signal_.compare_exchange_strong(expected, signal)) {
        say_first_notice(signal);
        cancel_.raise();
    }
}

void InterruptWatch::stop_at_once() noexcept {
    say("\nkesh-e2e: stopping at once\n");
    run_registered_cleanups();
    _exit(128 + signal_.load());
}

void InterruptWatch::watch() noexcept {
#ifdef KESH_HAVE_SIGNALFD
    for (;;) {
        pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const int signal = take_pending();
        if (signal == 0)
            continue;
        if (signal_.load() == 0)
            take(signal);
        else
            stop_at_once();
    }
#else
    const sigset_t set = interrupt_signals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        if (stopping_.load())
            return;
        if (signal_.load() == 0)
            take(signal);
        else
            stop_at_once();
    }
#endif
}

}  // namespace kesh_e2e
