// Where the system reads signals from a descriptor (signalfd): the watching
// thread polls it beside a beacon that releases it, and without that thread
// the runner reads it between steps.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "runner/signal_port.h"

namespace kesh_e2e {
namespace {

UniqueFd open_signal_descriptor(const sigset_t& signals) {
    UniqueFd fd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "cannot receive the terminating signals");
    return fd;
}

// One signal from the descriptor, without waiting, or 0.
int read_signal(int fd) noexcept {
    signalfd_siginfo info{};
    if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return 0;
    return static_cast<int>(info.ssi_signo);
}

}  // namespace

struct SignalWaiter::State {
    UniqueFd signals;
    Beacon released;
};

SignalWaiter::SignalWaiter(const sigset_t& signals)
    : state_(new State{open_signal_descriptor(signals), Beacon()}) {}

SignalWaiter::~SignalWaiter() = default;

int SignalWaiter::wait() noexcept {
    for (;;) {
        pollfd fds[2] = {{state_->signals.get(), POLLIN, 0}, {state_->released.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (fds[1].revents != 0)
            return 0;
        if (const int signal = read_signal(state_->signals.get()); signal != 0)
            return signal;
    }
}

void SignalWaiter::release(std::thread&) noexcept { state_->released.raise(); }

struct PendingSignals::State {
    UniqueFd signals;
};

PendingSignals::PendingSignals(const sigset_t& signals) : state_(new State{open_signal_descriptor(signals)}) {}

PendingSignals::~PendingSignals() = default;

int PendingSignals::fd() const noexcept { return state_->signals.get(); }

int PendingSignals::take() noexcept { return read_signal(state_->signals.get()); }

}  // namespace kesh_e2e
