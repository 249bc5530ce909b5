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
// with an empty mask and default dispositions, in a process group of its own.
#include "hook/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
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

// Reads one stream straight into its result string. The string keeps only
// the bytes read so far; before each read it grows (geometrically, by
// reserve) to hold what the pipe has buffered, and only that window is
// zero-filled by resize, so every byte is written once by the kernel and
// copied at most once more by a reallocation.
class Capture {
public:
    Capture(UniqueFd& fd, std::string& buffer) : fd_(fd), buffer_(buffer) {}
    bool open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // One read; the descriptor closes at end of file.
    void read_some(const std::string& program, const char* stream) {
        int buffered = 0;
        if (::ioctl(fd_.get(), FIONREAD, &buffered) != 0 || buffered < 0) buffered = 0;
        ssize_t n = 0;
        int e = 0;
        if (buffered == 0) {
            // Most likely the end of the stream: reading it into the buffer
            // would grow a large capture once more only to add nothing.
            char small[min_window];
            n = ::read(fd_.get(), small, sizeof small);
            e = errno;
            if (n > 0) buffer_.append(small, static_cast<std::size_t>(n));
        } else {
            const std::size_t window = static_cast<std::size_t>(buffered);
            const std::size_t used = buffer_.size();
            if (buffer_.capacity() - used < window)
                buffer_.reserve(std::max(buffer_.capacity() * 2, used + window));
            buffer_.resize(used + window);
            n = ::read(fd_.get(), buffer_.data() + used, window);
            e = errno;
            buffer_.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
        if (n == 0) {
            fd_.reset();
        } else if (n < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
            throw RunError(RunStep::read, e,
                           std::string("reading the standard ") + stream + " of " + program + " failed: " + error_text(e));
        }
    }

    // Gives back the spare room of a small capture.
    void finish() {
        if (buffer_.size() <= (1u << 20) && buffer_.capacity() > buffer_.size() + min_window) buffer_.shrink_to_fit();
    }

private:
    static constexpr std::size_t min_window = 4096;

    UniqueFd& fd_;
    std::string& buffer_;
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
    check_spawn_setup(::posix_spawnattr_setpgroup(&attributes.value, 0), program);
    check_spawn_setup(::posix_spawnattr_setflags(&attributes.value, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                                                         POSIX_SPAWN_SETSIGDEF |
                                                                                         POSIX_SPAWN_SETPGROUP)),
                      program);

    pid_t pid = -1;
    auto cleanups = hold_cleanups();
    // glibc reports a failed exec here (and reaps the short-lived child itself).
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), envp.data());
    if (rc != 0) throw RunError(RunStep::spawn, rc, "cannot start " + program + ": " + error_text(rc));

    ChildProcess child;
    child.pid_ = pid;
    child.cleanup_ = register_cleanup([pid] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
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

int ChildProcess::wait() {
    if (pid_ <= 0) throw RunError(RunStep::wait, ECHILD, "waiting for a process that was already reaped");
    // Ended but not reaped first: until the last-resort cleanup is dropped,
    // the group id it would signal must still be ours.
    wait_for_end();
    const pid_t pid = pid_;
    mark_reaped();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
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
        result.cancelled = true;  // interrupted before it started: start nothing
        return result;
    }

    ChildProcess child = ChildProcess::spawn(command);
    result.started = true;
    std::optional<SigpipeBlock> sigpipe;
    if (input.empty())
        child.input().reset();
    else
        sigpipe.emplace();

    Capture out(child.output(), result.out);
    Capture err(child.error(), result.err);
    UniqueFd pidfd(open_pidfd(child.pid()));

    // After SIGKILL, the outputs get this long to end; only a process outside
    // the group (one that made a session of its own) can hold them longer.
    constexpr std::chrono::milliseconds drain_after_kill{1'000};
    constexpr std::chrono::milliseconds exit_poll_interval{10};  // without a pidfd
    const bool bounded = limits.timeout > std::chrono::milliseconds::zero() &&
                         limits.timeout < std::chrono::hours(24 * 365);
    const Clock::time_point deadline = bounded ? start + limits.timeout : Clock::time_point::max();

    enum class Phase { running, terminating, killed };
    Phase phase = Phase::running;
    Clock::time_point next_step = Clock::time_point::max();  // SIGKILL, then giving up on the outputs
    bool ended = false;                                       // the process ended (not yet reaped)
    std::size_t written = 0;

    auto begin_stop = [&](Clock::time_point now) {
        if (!ended) ended = child.has_ended();
        result.exited = ended;
        child.input().reset();
        child.signal_group(SIGTERM);
        child.signal_group(SIGCONT);  // a stopped process must wake to take SIGTERM
        phase = Phase::terminating;
        next_step = now + limits.grace;
    };

    for (;;) {
        const bool outputs_open = out.open() || err.open();
        if (!outputs_open && ended) break;

        auto now = Clock::now();
        if (phase == Phase::running && now >= deadline) {
            result.timed_out = true;
            begin_stop(now);
        }
        if (phase == Phase::terminating && now >= next_step) {
            child.signal_group(SIGKILL);
            phase = Phase::killed;
            next_step = now + drain_after_kill;
        }
        if (phase == Phase::killed && now >= next_step) break;

        pollfd fds[5];
        nfds_t count = 0;
        int in_at = -1, out_at = -1, err_at = -1, cancel_at = -1, pid_at = -1;
        if (child.input().valid()) {
            in_at = static_cast<int>(count);
            fds[count++] = {child.input().get(), POLLOUT, 0};
        }
        if (out.open()) {
            out_at = static_cast<int>(count);
            fds[count++] = {out.fd(), POLLIN, 0};
        }
        if (err.open()) {
            err_at = static_cast<int>(count);
            fds[count++] = {err.fd(), POLLIN, 0};
        }
        if (phase == Phase::running && limits.cancel_fd >= 0) {
            cancel_at = static_cast<int>(count);
            fds[count++] = {limits.cancel_fd, POLLIN, 0};
        }
        if (!ended && pidfd.valid()) {
            pid_at = static_cast<int>(count);
            fds[count++] = {pidfd.get(), POLLIN, 0};
        }

        int timeout_ms = poll_timeout_ms(now, phase == Phase::running ? deadline : next_step);
        const bool looking_for_exit = !ended && !pidfd.valid() && (!outputs_open || phase != Phase::running);
        if (looking_for_exit && (timeout_ms < 0 || timeout_ms > exit_poll_interval.count()))
            timeout_ms = static_cast<int>(exit_poll_interval.count());

        const int ready = ::poll(fds, count, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            throw RunError(RunStep::read, e, "waiting for the output of " + program + " failed: " + error_text(e));
        }

        constexpr short readable = POLLIN | POLLHUP | POLLERR;
        if (cancel_at >= 0 && (fds[cancel_at].revents & readable) != 0) {
            result.cancelled = true;
            begin_stop(Clock::now());
        }
        if (pid_at >= 0 && (fds[pid_at].revents & readable) != 0) {
            ended = true;
            pidfd.reset();
        }
        if (in_at >= 0 && child.input().valid() && (fds[in_at].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = ::write(child.input().get(), input.data() + written, input.size() - written);
            if (n >= 0) {
                written += static_cast<std::size_t>(n);
                if (written == input.size()) child.input().reset();  // the tool reads end of file now
            } else if (errno == EPIPE) {
                // The tool closed its input (or ended) before taking all of it:
                // that is the end of its input, not a failure of the run.
                sigpipe->note_broken_pipe();
                result.input_closed_early = true;
                child.input().reset();
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                const int e = errno;
                throw RunError(RunStep::write, e,
                               "writing to the standard input of " + program + " failed: " + error_text(e));
            }
        }
        if (out_at >= 0 && (fds[out_at].revents & readable) != 0) out.read_some(program, "output");
        if (err_at >= 0 && (fds[err_at].revents & readable) != 0) err.read_some(program, "error");
        if (looking_for_exit || (!ended && !pidfd.valid() && !(out.open() || err.open())))
            ended = child.has_ended();
    }

    // Whatever still holds an output open after the stop is abandoned.
    child.input().reset();
    child.output().reset();
    child.error().reset();
    // Nothing of the group may outlive the run: a member that shrugged off
    // SIGTERM, or one the tool left behind after closing its outputs, gets
    // SIGKILL now that the process itself has ended (it is not reaped yet,
    // so the group id is still ours).
    child.signal_group(SIGKILL);
    const int status = child.wait();
    if (phase == Phase::running) result.exited = true;
    if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.code = -1;
        result.signal = WTERMSIG(status);
    }
    out.finish();
    err.finish();
    result.elapsed = Clock::now() - start;
    return result;
}

}  // namespace kesh_e2e
