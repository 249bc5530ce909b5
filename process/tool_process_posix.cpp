// ToolProcess on POSIX systems: the tool in a session and process group of
// its own, its pipes non-blocking and waited on with poll beside a
// descriptor that tells its end (see exit_watch.h), and whatever it leaves
// outside its group tied to the run and collected (see active_run.h).
#include "process/tool_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/error_text.h"
#include "process/active_run.h"
#include "process/child_process.h"
#include "process/exit_watch.h"
#include "process/input_feeder.h"
#include "process/output_capture.h"
#include "process/spawn_port.h"

namespace kesh_e2e {
namespace {

using Clock = ToolProcess::Clock;

// How often the tool's end is asked for where no descriptor tells it.
constexpr int exit_poll_interval_ms = 10;

// The inode of a pipe, which a process that holds its other end shows in
// its descriptors; 0 when it cannot be told.
unsigned long long pipe_inode(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? static_cast<unsigned long long>(status.st_ino) : 0;
}

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
    if (until == Clock::time_point::max())
        return -1;
    if (until <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

int signal_of(StopAction action) {
    switch (action) {
    case StopAction::ask_to_end:
        return SIGTERM;
    case StopAction::resume:
        return SIGCONT;
    case StopAction::end:
        break;
    }
    return SIGKILL;
}

}  // namespace

struct ToolProcess::State {
    explicit State(const Command& command, std::string_view input, OutputBounds keep)
        : child(ChildProcess::spawn(command)),
          run(RunIdentity{child.pid(), command.env,
                          {pipe_inode(child.output().get()), pipe_inode(child.error().get())}}),
          feeder(child.input(), input),
          out(child.output(), keep),
          err(child.error(), keep),
          exit_watch(child.pid()) {}

    ChildProcess child;
    ActiveRun run;
    InputFeeder feeder;
    OutputCapture out;
    OutputCapture err;
    ExitWatch exit_watch;
};

ToolProcess::ToolProcess(const Command& command, std::string_view input, OutputBounds keep)
    : program_(command.program.string()), state_(std::make_unique<State>(command, input, keep)) {}

ToolProcess::~ToolProcess() = default;

bool ToolProcess::is_open(ToolStream stream) const noexcept {
    const State& s = *state_;
    return stream == ToolStream::input ? s.feeder.open() : (stream == ToolStream::output ? s.out : s.err).open();
}

bool ToolProcess::check_ended() {
    // Not reaped: its pid, the group id, stays ours while the group may be signalled.
    ended_ = ended_ || state_->child.has_ended();
    return ended_;
}

ToolEvents ToolProcess::wait(Clock::time_point until, CancelHandle cancel, bool stopping) {
    State& s = *state_;
    ToolEvents events;
    // Without an exit descriptor the end is asked for: before the wait, and
    // now and then during it, once the outputs no longer tell it.
    const bool looking_for_exit = !ended_ && !s.exit_watch.valid() && (!(s.out.open() || s.err.open()) || stopping);
    if (looking_for_exit && check_ended())
        return events;

    pollfd fds[5];
    nfds_t count = 0;
    auto watch = [&](int fd, short wanted) {
        fds[count] = {fd, wanted, 0};
        return static_cast<int>(count++);
    };
    const int in_at = s.feeder.open() ? watch(s.feeder.fd(), POLLOUT) : -1;
    const int out_at = s.out.open() ? watch(s.out.fd(), POLLIN) : -1;
    const int err_at = s.err.open() ? watch(s.err.fd(), POLLIN) : -1;
    const int cancel_at = cancel != no_cancel ? watch(cancel, POLLIN) : -1;
    const int exit_at = !ended_ && s.exit_watch.valid() ? watch(s.exit_watch.fd(), POLLIN) : -1;

    int timeout_ms = poll_timeout_ms(Clock::now(), until);
    if (looking_for_exit && (timeout_ms < 0 || timeout_ms > exit_poll_interval_ms))
        timeout_ms = exit_poll_interval_ms;
    if (::poll(fds, count, timeout_ms) < 0) {
        if (errno != EINTR)
            events.failure = errno;
        return events;
    }

    constexpr short readable = POLLIN | POLLHUP | POLLERR;
    auto ready = [&](int at, short wanted) { return at >= 0 && (fds[at].revents & wanted) != 0; };
    events.cancelled = ready(cancel_at, readable);
    if (ready(exit_at, readable) && s.exit_watch.ended()) {
        ended_ = true;
        s.exit_watch.reset();
    }
    events.input = ready(in_at, POLLOUT | POLLERR | POLLHUP);
    events.output = ready(out_at, readable);
    events.error = ready(err_at, readable);
    return events;
}

int ToolProcess::serve(ToolStream stream) {
    State& s = *state_;
    return stream == ToolStream::input ? s.feeder.write_some() : (stream == ToolStream::output ? s.out : s.err).read_some();
}

void ToolProcess::close_input() noexcept { state_->feeder.close(); }

void ToolProcess::close_streams() noexcept {
    state_->feeder.close();
    state_->child.output().reset();
    state_->child.error().reset();
}

std::optional<std::vector<Leftover>> ToolProcess::take(StopAction action, StopReach reach) {
    State& s = *state_;
    const int signal = signal_of(action);
    // Whatever of the group the signal is to end is named first, or a daemon
    // still in the group as the tool exits would die unnamed. Stopped, no
    // member forks one more while they are listed; the kill that follows
    // ends stopped processes as well.
    std::vector<Leftover> reached;
    if (action != StopAction::resume) {
        if (action == StopAction::end)
            s.child.signal_group(SIGSTOP);
        reached = s.run.name_group();
    }
    s.child.signal_group(signal);
    if (reach == StopReach::tree)
        for (Leftover& adopted : s.run.signal_adopted(signal))
            reached.push_back(std::move(adopted));
    return reached;
}

ToolEnding ToolProcess::finish() {
    State& s = *state_;
    ToolEnding ending;
    // Once the process has ended, whatever it left outside the group has
    // come back to this process and is collected; the process is reaped
    // last, so its pid (the group and session id) stays ours until then.
    s.child.wait_for_end();
    ending.leftovers = s.run.collect_leftovers();
    ::rusage usage{};
    const int status = s.child.wait(&usage);
    ending.peak_memory_kib = peak_memory_kib(usage);
    if (WIFEXITED(status)) {
        ending.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        ending.signal = WTERMSIG(status);
    }
    return ending;
}

bool ToolProcess::input_closed_early() const noexcept { return state_->feeder.closed_early(); }

CapturedOutput ToolProcess::captured(ToolStream stream) {
    return stream == ToolStream::output ? state_->out.finish() : state_->err.finish();
}

std::string tool_error_text(int error) { return error_text(error); }

}  // namespace kesh_e2e
