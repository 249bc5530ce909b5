// The interruption on POSIX: the terminating signals are blocked in every
// thread and taken by one watching thread, or, where none can be started,
// between steps (signal_port.h).
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/cleanup_registry.h"
#include "base/signals.h"
#include "runner/interruption.h"
#include "runner/interruption_notice.h"
#include "runner/signal_port.h"

namespace kesh_e2e {
namespace {

void say(std::string_view text) noexcept { [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size()); }

// The signals that end a program by default, can be caught, and are not
// the sign of a fault in the program itself (SIGSEGV, SIGBUS and the like
// stay as they are): each one stops the suite as SIGTERM does. A 0 stands
// for one this system lacks.
constexpr int stopping_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2,         SIGALRM,
                                    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, sigpoll_or_none, sigpwr_or_none};

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stopping_signals)
        if (signal != 0)
            sigaddset(&set, signal);
    const SignalRange realtime = realtime_signals();
    for (int signal = realtime.first; signal <= realtime.last; ++signal)
        sigaddset(&set, signal);
    return set;
}

void make_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a descriptor non-blocking");
}

}  // namespace

void make_nonblocking_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    if (const int error = make_cloexec_pipe(read_end, write_end); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot create a pipe");
    make_nonblocking(read_end.get());
    make_nonblocking(write_end.get());
}

struct InterruptWatch::State {
    sigset_t signals{};
    Beacon cancel;
    std::optional<SignalWaiter> waiter;    // with the watching thread
    std::optional<PendingSignals> pending;  // without one
    std::atomic<int> signal{0};
    std::thread watcher;

    void watch() noexcept {
        for (;;) {
            const int next = waiter->wait();
            if (next == 0)
                return;
            if (signal.load() == 0)
                take(next);
            else
                stop_at_once();
        }
    }

    void take(int first) noexcept {
        int expected = 0;
        if (signal.compare_exchange_strong(expected, first)) {
            say(first_interruption_notice(first));
            cancel.raise();
        }
    }

    [[noreturn]] void stop_at_once() noexcept {
        say(stop_at_once_notice);
        run_registered_cleanups();
        _exit(128 + signal.load());
    }
};

InterruptWatch::InterruptWatch() : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.signals = interrupt_signals();
    if (int rc = pthread_sigmask(SIG_BLOCK, &state.signals, nullptr); rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot block the terminating signals");
    state.waiter.emplace(state.signals);
    try {
        state.watcher = std::thread([&state] { state.watch(); });
        return;
    } catch (const std::system_error&) {
        // No thread to spare (a low process limit): the signals are taken
        // where the runner looks for them, between steps and by cancel_handle.
    }
    state.waiter.reset();
    state.pending.emplace(state.signals);
}

InterruptWatch::~InterruptWatch() {
    State& state = *state_;
    if (state.watcher.joinable()) {
        state.waiter->release(state.watcher);
        state.watcher.join();
    }
    state.pending.reset();
    // The signals stay blocked: one that arrives now, with the report already
    // written, must not kill the program by its default action either.
}

CancelHandle InterruptWatch::cancel_handle() const noexcept {
    // Without the watching thread, a pending signal keeps the descriptor of
    // the pending signals itself readable until it is taken.
    return state_->pending && state_->signal.load() == 0 ? state_->pending->fd() : state_->cancel.fd();
}

int InterruptWatch::signal_number() noexcept {
    State& state = *state_;
    if (state.pending && state.signal.load() == 0)
        if (const int signal = state.pending->take(); signal != 0)
            state.take(signal);
    return state.signal.load();
}

bool InterruptWatch::watching() const noexcept { return state_->watcher.joinable(); }

}  // namespace kesh_e2e
