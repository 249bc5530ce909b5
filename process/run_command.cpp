#include "process/run_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <tuple>

#include "base/eintr.h"
#include "base/error_text.h"
#include "process/child_process.h"
#include "process/exit_watch.h"
#include "process/input_feeder.h"
#include "process/stop_policy.h"

namespace kesh_e2e {
namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

RunResult run_command(const Command& command, std::string_view input, const RunLimits& limits) {
    const std::string program = command.program.string();
    RunResult result;

    if (is_cancelled(limits.cancel)) {
        result.end = RunEnd::not_started;  // interrupted before it started: start nothing
        return result;
    }

    ChildProcess child = ChildProcess::spawn(command);
    // The time limit is the tool's own: it starts once the tool has started,
    // whatever the start waited for.
    const auto start = Clock::now();
    ActiveRun run(RunIdentity{child.pid(), command.env, {pipe_inode(child.output().get()), pipe_inode(child.error().get())}});
    InputFeeder feeder(child.input(), input);
    OutputCapture out(child.output(), limits.keep);
    OutputCapture err(child.error(), limits.keep);
    ExitWatch exit_watch(child.pid());
    StopPolicy stop(child, run, limits.grace);

    constexpr int exit_poll_interval_ms = 10;  // without an exit descriptor
    const bool bounded = limits.timeout > std::chrono::milliseconds::zero() &&
                         limits.timeout < std::chrono::hours(24 * 365);
    const Clock::time_point deadline = bounded ? start + limits.timeout : Clock::time_point::max();

    std::optional<RunEnd> stopped;  // why the run is being stopped, once it is
    bool ended = false;             // the process ended (not yet reaped)
    auto begin_stop = [&](RunEnd why, Clock::time_point now) {
        if (!ended)
            ended = child.has_ended();
        // Something else kept the outputs open after the process ended by itself.
        stopped = why == RunEnd::timed_out && ended ? RunEnd::outputs_held : why;
        feeder.close();
        stop.begin(now);
    };

    for (;;) {
        const bool outputs_open = out.open() || err.open();
        if (!outputs_open && ended)
            break;

        const auto now = Clock::now();
        if (!stopped && now >= deadline)
            begin_stop(RunEnd::timed_out, now);
        if (!stop.advance(now))
            break;  // whatever still holds an output open is abandoned

        pollfd fds[5];
        nfds_t count = 0;
        auto watch = [&](int fd, short events) {
            fds[count] = {fd, events, 0};
            return static_cast<int>(count++);
        };
        const int in_at = feeder.open() ? watch(feeder.fd(), POLLOUT) : -1;
        const int out_at = out.open() ? watch(out.fd(), POLLIN) : -1;
        const int err_at = err.open() ? watch(err.fd(), POLLIN) : -1;
        const int cancel_at = !stopped && limits.cancel != no_cancel ? watch(limits.cancel, POLLIN) : -1;
        const int exit_at = !ended && exit_watch.valid() ? watch(exit_watch.fd(), POLLIN) : -1;

        int timeout_ms = poll_timeout_ms(now, stopped ? stop.step_until() : deadline);
        const bool looking_for_exit = !ended && !exit_watch.valid() && (!outputs_open || stopped);
        if (looking_for_exit && (timeout_ms < 0 || timeout_ms > exit_poll_interval_ms))
            timeout_ms = exit_poll_interval_ms;

        if (::poll(fds, count, timeout_ms) < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            throw RunError(RunStep::read, e, "waiting for the output of " + program + " failed: " + error_text(e));
        }

        constexpr short readable = POLLIN | POLLHUP | POLLERR;
        auto ready = [&](int at, short events) { return at >= 0 && (fds[at].revents & events) != 0; };
        if (ready(cancel_at, readable))
            begin_stop(RunEnd::cancelled, Clock::now());
        if (ready(exit_at, readable) && exit_watch.ended()) {
            ended = true;
            exit_watch.reset();
        }
        if (ready(in_at, POLLOUT | POLLERR | POLLHUP) && feeder.open())
            feeder.write_some(program);
        for (auto [at, capture, stream] : {std::tuple{out_at, &out, "output"}, std::tuple{err_at, &err, "error"}}) {
            if (!ready(at, readable))
                continue;
            if (const int e = capture->read_some(); e != 0)
                throw RunError(RunStep::read, e,
                               std::string("reading the standard ") + stream + " of " + program + " failed: " +
                                   error_text(e));
        }
        if (looking_for_exit || (!ended && !exit_watch.valid() && !(out.open() || err.open())))
            ended = child.has_ended();
    }

    feeder.close();
    child.output().reset();
    child.error().reset();
    // Nothing of the group may outlive the run: a member that shrugged off
    // SIGTERM, or one the tool left behind after closing its outputs, gets
    // SIGKILL now. Once the process has ended, whatever it left outside the
    // group has come back to this process and is collected; the process is
    // reaped last, so its pid (the group and session id) stays ours until then.
    child.signal_group(SIGKILL);
    child.wait_for_end();
    result.leftovers = run.collect_leftovers();
    stop.name_signalled(result.leftovers);
    ::rusage usage{};
    const int status = child.wait(&usage);
#ifdef KESH_MAXRSS_BYTES
    result.peak_memory_kib = usage.ru_maxrss / 1024;
#else
    result.peak_memory_kib = usage.ru_maxrss;
#endif
    if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.code = -1;
        result.signal = WTERMSIG(status);
    }
    result.end = stopped ? *stopped : result.signal != 0 ? RunEnd::signalled : RunEnd::exited;
    result.input_closed_early = feeder.closed_early();
    result.out = out.finish();
    result.err = err.finish();
    result.elapsed = Clock::now() - start;
    return result;
}

}  // namespace kesh_e2e
