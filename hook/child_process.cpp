// The only code in the suite that starts, signals and reaps processes.
//
// Descriptors: every pipe is made with O_CLOEXEC and kept above 2 in the
// parent; in the child only the dup2 onto 0, 1 and 2 survives, and
// closefrom(3) closes whatever else the process had open (a descriptor that
// another thread opened without O_CLOEXEC included). No pipe end is ever
// inheritable in the parent, so starting children needs no process-wide lock:
// no child can hold another child's pipe end past its own exec.
//
// Signals: SIGPIPE is blocked on the writing thread for the duration of a run
// and a SIGPIPE that a write raised is consumed with sigtimedwait, so a broken
// pipe is an EPIPE whatever the process does with SIGPIPE. The child starts
// with an empty mask and default dispositions, in a session (and so a process
// group) of its own, without a controlling terminal: a tool cannot open the
// suite's terminal, and a signal to the group reaches nothing of the suite.
//
// Processes: nothing a run started outlives it. Its process group is killed
// when it ends, and whatever left the group comes back to the suite as an
// orphan and is killed and reaped with the run (see orphans.h).
#include "hook/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <tuple>
#include <system_error>
#include <unordered_map>

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error "kesh-e2e needs glibc 2.34 or later for posix_spawn_file_actions_addclosefrom_np"
#endif

extern char** environ;

namespace kesh_e2e {

Command& Command::arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
}

Command& Command::set_env(std::string key, std::string value) {
    for (auto& [k, v] : env) {
        if (k == key) {
            v = std::move(value);
            return *this;
        }
    }
    env.emplace_back(std::move(key), std::move(value));
    return *this;
}

std::vector<std::string> build_environment(const char* const* parent, const EnvSettings& settings) {
    // Key -> index of its (last) setting; a setting is used at most once.
    std::unordered_map<std::string_view, std::size_t> wanted;
    wanted.reserve(settings.size());
    for (std::size_t i = 0; i < settings.size(); ++i) wanted[settings[i].first] = i;
    std::vector<bool> used(settings.size(), false);

    auto entry_of = [&](std::size_t i) {
        std::string entry;
        entry.reserve(settings[i].first.size() + 1 + settings[i].second.size());
        entry += settings[i].first;
        entry += '=';
        entry += settings[i].second;
        return entry;
    };

    std::vector<std::string> out;
    if (parent != nullptr) {
        for (const char* const* p = parent; *p != nullptr; ++p) {
            const std::string_view entry(*p);
            const std::string_view key = entry.substr(0, entry.find('='));
            const auto found = wanted.find(key);
            if (found == wanted.end()) {
                out.emplace_back(entry);
            } else if (!used[found->second]) {
                used[found->second] = true;
                out.push_back(entry_of(found->second));
            }
            // else: a later copy of a key that is set; dropped.
        }
    }
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (wanted.at(settings[i].first) == i && !used[i]) out.push_back(entry_of(i));
    }
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int error_number) { return std::generic_category().message(error_number); }

// Moves a descriptor to 3 or above, so that the dup2 actions onto 0, 1 and 2
// in the child can never overwrite one another's source.
void lift_above_standard(UniqueFd& fd) {
    if (fd.get() > 2) return;
    const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) throw RunError(RunStep::spawn, errno, "cannot move a pipe descriptor: " + error_text(errno));
    fd.reset(lifted);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int e = errno;
        throw RunError(RunStep::spawn, e, "cannot create a pipe to start " + program + ": " + error_text(e));
    }
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    lift_above_standard(pipe.read);
    lift_above_standard(pipe.write);
    return pipe;
}

void set_nonblocking(const UniqueFd& fd, const std::string& program) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        const int e = errno;
        throw RunError(RunStep::spawn, e, "cannot set up the pipes of " + program + ": " + error_text(e));
    }
}

// Owners of the posix_spawn attribute objects.
struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { ::posix_spawn_file_actions_init(&value); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&value); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { ::posix_spawnattr_init(&value); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&value); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

void check_spawn_setup(int rc, const std::string& program) {
    if (rc != 0) throw RunError(RunStep::spawn, rc, "cannot prepare to start " + program + ": " + error_text(rc));
}

// Blocks SIGPIPE on this thread while it lives. If a write raised SIGPIPE
// (note_broken_pipe), the pending signal is consumed before the old mask
// comes back, so it is never delivered, whatever its disposition.
class SigpipeBlock {
public:
    SigpipeBlock() {
        ::sigemptyset(&set_);
        ::sigaddset(&set_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
        sigset_t pending;
        ::sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (broken_ && !was_pending_) {
            const timespec zero{};
            while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    void note_broken_pipe() noexcept { broken_ = true; }

private:
    sigset_t set_;
    sigset_t old_;
    bool was_pending_ = false;
    bool broken_ = false;
};

bool is_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has no pidfd (the loop then looks every few milliseconds).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Feeds the input to the child's standard input as fast as it takes it, and
// closes the pipe after the last byte, so the tool reads end of file.
class InputFeeder {
public:
    InputFeeder(UniqueFd& fd, std::string_view input) : fd_(fd), input_(input) {
        if (input_.empty())
            fd_.reset();
        else
            sigpipe_.emplace();
    }
    bool open() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }
    bool closed_early() const noexcept { return closed_early_; }
    void close() noexcept { fd_.reset(); }

    // Writes what the pipe takes now. Throws RunError(write) on a failure
    // other than a broken pipe, which is the end of the tool's input.
    void write_some(const std::string& program) {
        const ssize_t n = ::write(fd_.get(), input_.data() + written_, input_.size() - written_);
        if (n >= 0) {
            written_ += static_cast<std::size_t>(n);
            if (written_ == input_.size())
                fd_.reset();
        } else if (errno == EPIPE) {
            sigpipe_->note_broken_pipe();
            closed_early_ = true;
            fd_.reset();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int e = errno;
            throw RunError(RunStep::write, e, "writing to the standard input of " + program + " failed: " + error_text(e));
        }
    }

private:
    UniqueFd& fd_;
    std::string_view input_;
    std::size_t written_ = 0;
    bool closed_early_ = false;
    std::optional<SigpipeBlock> sigpipe_;
};

// How a run that must stop is stopped: each step's signal goes to the tool's
// process group and to every process the run left outside it, then the step
// waits for the outputs to end. After the last step the outputs are given up.
struct StopStep {
    int signal;
    bool use_grace;                    // wait the run's grace, else `wait`
    std::chrono::milliseconds wait{};  // only a process outside the group can hold the outputs this long after SIGKILL
};
constexpr StopStep stop_steps[] = {
    {SIGTERM, true},
    {SIGKILL, false, std::chrono::milliseconds(1'000)},
};

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    if (until <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

// ---------------------------------------------------------------- ChildProcess

ChildProcess ChildProcess::spawn(const Command& command) {
    const std::string program = command.program.string();

    Pipe in = make_pipe(program);
    Pipe out = make_pipe(program);
    Pipe err = make_pipe(program);
    // Bigger output pipes mean fewer wake-ups for large outputs; not needed.
    ::fcntl(out.read.get(), F_SETPIPE_SZ, 1 << 20);
    ::fcntl(err.read.get(), F_SETPIPE_SZ, 1 << 20);

    std::vector<std::string> env = build_environment(environ, command.env);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string argv0 = program;
    std::vector<std::string> args = command.args;
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(argv0.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    FileActions actions;
    check_spawn_setup(::posix_spawn_file_actions_adddup2(&actions.value, in.read.get(), 0), program);
    check_spawn_setup(::posix_spawn_file_actions_adddup2(&actions.value, out.write.get(), 1), program);
    check_spawn_setup(::posix_spawn_file_actions_adddup2(&actions.value, err.write.get(), 2), program);
    check_spawn_setup(::posix_spawn_file_actions_addclosefrom_np(&actions.value, 3), program);

    SpawnAttributes attributes;
    sigset_t empty;
    ::sigemptyset(&empty);
    // Every signal back to its default, glibc's internal ones (32 and 33)
    // included: sigfillset leaves those out, and the child would then start
    // with them ignored, since glibc sets SIG_IGN on them in the spawned
    // child unless told otherwise. The raw fill reaches them.
    sigset_t all;
    std::memset(&all, 0xFF, sizeof all);
    check_spawn_setup(::posix_spawnattr_setsigmask(&attributes.value, &empty), program);
    check_spawn_setup(::posix_spawnattr_setsigdefault(&attributes.value, &all), program);
    // A session of its own makes the child the leader of a new process group
    // too, and leaves it without a controlling terminal.
    check_spawn_setup(::posix_spawnattr_setflags(&attributes.value, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                                                         POSIX_SPAWN_SETSIGDEF |
                                                                                         POSIX_SPAWN_SETSID)),
                      program);

    pid_t pid = -1;
    auto cleanups = hold_cleanups();
    // glibc reports a failed exec here (and reaps the short-lived child itself).
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), envp.data());
    if (rc != 0) throw RunError(RunStep::spawn, rc, "cannot start " + program + ": " + error_text(rc));

    ChildProcess child;
    child.pid_ = pid;
    note_child_started(pid);
    child.cleanup_ = register_cleanup(CleanupStage::stop_processes, [pid] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // Once it has ended, what it left outside its group is this
        // process's to collect, so the stop at once waits for that.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    });
    cleanups.unlock();
    child.input_ = std::move(in.write);
    child.output_ = std::move(out.read);
    child.error_ = std::move(err.read);
    // The child's ends (in.read, out.write, err.write) close here.
    set_nonblocking(child.input_, program);
    set_nonblocking(child.output_, program);
    set_nonblocking(child.error_, program);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      cleanup_(std::exchange(other.cleanup_, 0)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        cleanup_ = std::exchange(other.cleanup_, 0);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        error_ = std::move(other.error_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

void ChildProcess::kill_and_reap() noexcept {
    input_.reset();
    output_.reset();
    error_.reset();
    if (pid_ <= 0) return;
    // The process is not reaped yet, so its pid (the group id) is still ours.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it left its group
    wait_for_end();
    const pid_t pid = pid_;
    mark_reaped();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void ChildProcess::wait_for_end() const noexcept {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

void ChildProcess::mark_reaped() noexcept {
    auto cleanups = hold_cleanups();
    note_child_reaped(pid_);
    pid_ = -1;
    if (cleanup_ != 0)
        unregister_cleanup(std::exchange(cleanup_, 0));
}

void ChildProcess::signal_group(int signal) const noexcept {
    if (pid_ > 0) ::kill(-pid_, signal);
}

bool ChildProcess::has_ended() const {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        throw RunError(RunStep::wait, e, "waiting for process " + std::to_string(pid_) + " failed: " + error_text(e));
    }
    return info.si_pid != 0;
}

int ChildProcess::wait(::rusage* usage) {
    if (pid_ <= 0) throw RunError(RunStep::wait, ECHILD, "waiting for a process that was already reaped");
    // Ended but not reaped first: until the last-resort cleanup is dropped,
    // the group id it would signal must still be ours.
    wait_for_end();
    const pid_t pid = pid_;
    mark_reaped();
    int status = 0;
    while (::wait4(pid, &status, 0, usage) < 0) {
        if (errno == EINTR) continue;
        // ECHILD: someone else took the exit status (SIGCHLD ignored, or a
        // stray waitpid(-1)).
        const int e = errno;
        throw RunError(RunStep::wait, e, "waiting for process " + std::to_string(pid) + " failed: " + error_text(e));
    }
    return status;
}

// ---------------------------------------------------------------- run_command

RunResult run_command(const Command& command, std::string_view input, const RunLimits& limits) {
    const std::string program = command.program.string();
    const auto start = Clock::now();
    RunResult result;

    if (limits.cancel_fd >= 0 && is_readable(limits.cancel_fd)) {
        result.end = RunEnd::not_started;  // interrupted before it started: start nothing
        return result;
    }

    ChildProcess child = ChildProcess::spawn(command);
    ActiveRun run(RunIdentity{child.pid(), command.env});
    InputFeeder feeder(child.input(), input);
    OutputCapture out(child.output(), limits.keep);
    OutputCapture err(child.error(), limits.keep);
    UniqueFd pidfd(open_pidfd(child.pid()));

    constexpr std::chrono::milliseconds exit_poll_interval{10};  // without a pidfd
    const bool bounded = limits.timeout > std::chrono::milliseconds::zero() &&
                         limits.timeout < std::chrono::hours(24 * 365);
    const Clock::time_point deadline = bounded ? start + limits.timeout : Clock::time_point::max();

    std::optional<RunEnd> stopped;  // why the run is being stopped, once it is
    std::size_t step = 0;           // the stop step under way
    Clock::time_point step_until = Clock::time_point::max();
    bool ended = false;             // the process ended (not yet reaped)

    // Processes outside the group that a stop signalled; a stop may end them
    // before the collection at the end sees them.
    std::vector<Leftover> stopped_adopted;
    auto note_stopped = [&](std::vector<Leftover> signalled) {
        for (Leftover& leftover : signalled)
            if (std::none_of(stopped_adopted.begin(), stopped_adopted.end(),
                             [&](const Leftover& known) { return known.pid == leftover.pid; }))
                stopped_adopted.push_back(std::move(leftover));
    };
    auto send_step = [&](Clock::time_point now) {
        const StopStep& s = stop_steps[step];
        child.signal_group(s.signal);
        note_stopped(run.signal_adopted(s.signal));
        if (s.signal == SIGTERM) {
            child.signal_group(SIGCONT);  // a stopped process must wake to take SIGTERM
            run.signal_adopted(SIGCONT);
        }
        step_until = now + (s.use_grace ? limits.grace : s.wait);
    };
    auto begin_stop = [&](RunEnd why, Clock::time_point now) {
        if (!ended)
            ended = child.has_ended();
        // Something else kept the outputs open after the process ended by itself.
        stopped = why == RunEnd::timed_out && ended ? RunEnd::outputs_held : why;
        feeder.close();
        send_step(now);
    };

    for (;;) {
        const bool outputs_open = out.open() || err.open();
        if (!outputs_open && ended)
            break;

        const auto now = Clock::now();
        if (!stopped && now >= deadline)
            begin_stop(RunEnd::timed_out, now);
        if (stopped && now >= step_until) {
            if (++step == std::size(stop_steps))
                break;  // whatever still holds an output open is abandoned
            send_step(now);
        }

        pollfd fds[5];
        nfds_t count = 0;
        auto watch = [&](int fd, short events) {
            fds[count] = {fd, events, 0};
            return static_cast<int>(count++);
        };
        const int in_at = feeder.open() ? watch(feeder.fd(), POLLOUT) : -1;
        const int out_at = out.open() ? watch(out.fd(), POLLIN) : -1;
        const int err_at = err.open() ? watch(err.fd(), POLLIN) : -1;
        const int cancel_at = !stopped && limits.cancel_fd >= 0 ? watch(limits.cancel_fd, POLLIN) : -1;
        const int pid_at = !ended && pidfd.valid() ? watch(pidfd.get(), POLLIN) : -1;

        int timeout_ms = poll_timeout_ms(now, stopped ? step_until : deadline);
        const bool looking_for_exit = !ended && !pidfd.valid() && (!outputs_open || stopped);
        if (looking_for_exit && (timeout_ms < 0 || timeout_ms > exit_poll_interval.count()))
            timeout_ms = static_cast<int>(exit_poll_interval.count());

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
        if (ready(pid_at, readable)) {
            ended = true;
            pidfd.reset();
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
        if (looking_for_exit || (!ended && !pidfd.valid() && !(out.open() || err.open())))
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
    // A process the stop signalled was named while it ran; one still dying
    // now has neither its arguments nor its environment left to show.
    for (Leftover& signalled : stopped_adopted) {
        const auto found = std::find_if(result.leftovers.begin(), result.leftovers.end(),
                                        [&](const Leftover& known) { return known.pid == signalled.pid; });
        if (found == result.leftovers.end()) {
            result.leftovers.push_back(std::move(signalled));
        } else {
            found->command_line = std::move(signalled.command_line);
            found->traced = true;
        }
    }
    ::rusage usage{};
    const int status = child.wait(&usage);
    result.peak_memory_kib = usage.ru_maxrss;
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
