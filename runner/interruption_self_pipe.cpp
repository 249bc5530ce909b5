// Where signals cannot be read from a descriptor and no thread could be
// started, a handler passes each signal's number through a pipe, which the
// runner reads between steps.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "runner/signal_port.h"

namespace kesh_e2e {
namespace {

// The handler may only touch what is safe in a handler.
std::atomic<int> signal_pipe_write{-1};

extern "C" void pass_signal_on(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = write(signal_pipe_write.load(), &number, 1);
    errno = saved;
}

}  // namespace

struct PendingSignals::State {
    sigset_t signals;
    UniqueFd read;
    UniqueFd write;
};

PendingSignals::PendingSignals(const sigset_t& signals) : state_(new State{signals, {}, {}}) {
    make_nonblocking_pipe(state_->read, state_->write);
    signal_pipe_write.store(state_->write.get());
    struct sigaction action{};
    action.sa_handler = pass_signal_on;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&signals, signal) == 1 && sigaction(signal, &action, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot receive the terminating signals");
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

PendingSignals::~PendingSignals() {
    // Blocked again before the pipe closes, so the handler never writes to a
    // descriptor that is gone or reused.
    pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
    signal_pipe_write.store(-1);
}

int PendingSignals::fd() const noexcept { return state_->read.get(); }

int PendingSignals::take() noexcept {
    unsigned char number = 0;
    if (read(state_->read.get(), &number, 1) != 1)
        return 0;
    return number;
}

}  // namespace kesh_e2e
