// The only code in the suite that starts, signals and reaps processes.
//
// Descriptors: every pipe is close-on-exec (made while no child starts) and kept above 2 in the parent; in the child only the dup2 onto 0,
// 1 and 2 survives. Where the system offers it, the child also closes
// whatever else the process had open, a descriptor that another thread
// opened without O_CLOEXEC included: closefrom in posix_spawn (glibc), or
// POSIX_SPAWN_CLOEXEC_DEFAULT (macOS; see spawn_port.h). Elsewhere every descriptor the suite
// opens is close-on-exec from the start, and what the process inherited is
// made so before its first child. No pipe end is ever inheritable
// while a child starts, so no child holds another child's pipe end past its
// own exec.
//
// Signals: SIGPIPE is blocked on the writing thread for the duration of a run
// and a SIGPIPE that a write raised is consumed with sigwait, so a broken
// pipe is an EPIPE whatever the process does with SIGPIPE. The child starts
// with an empty mask and default dispositions, in a session (and so a process
// group) of its own, without a controlling terminal: a tool cannot open the
// suite's terminal, and a signal to the group reaches nothing of the suite.
//
// Processes: a child that its owner drops unreaped is killed with its group
// and reaped; while it runs, a stop at once can kill it (the cleanup
// registry), and the orphan collection never takes it for a stray.
#include "process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/eintr.h"
#include "base/error_text.h"
#include "process/active_run.h"
#include "process/jail.h"
#include "process/spawn_port.h"

extern char** environ;

namespace kesh_e2e {

namespace {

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
    Pipe pipe;
    if (const int e = make_cloexec_pipe(pipe.read, pipe.write); e != 0)
        throw RunError(RunStep::spawn, e, "cannot create a pipe to start " + program + ": " + error_text(e));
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

}  // namespace

ChildProcess ChildProcess::spawn(const Command& command) {
    const std::string program = command.program.string();

    Pipe in = make_pipe(program);
    Pipe out = make_pipe(program);
    Pipe err = make_pipe(program);

    std::vector<std::string> env = build_environment(environ, command.env, command.unset);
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

    SpawnAttributes attributes;
    sigset_t empty;
    sigemptyset(&empty);
    // Every signal back to its default, glibc's internal ones (32 and 33)
    // included: sigfillset leaves those out, and the child would then start
    // with them ignored, since glibc sets SIG_IGN on them in the spawned
    // child unless told otherwise. The raw fill reaches them.
    sigset_t all;
    std::memset(&all, 0xFF, sizeof all);
    check_spawn_setup(::posix_spawnattr_setsigmask(&attributes.value, &empty), program);
    check_spawn_setup(::posix_spawnattr_setsigdefault(&attributes.value, &all), program);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    check_spawn_setup(give_child_own_group(attributes.value, flags), program);
    check_spawn_setup(keep_descriptors_from_child(actions.value, flags), program);
    check_spawn_setup(::posix_spawnattr_setflags(&attributes.value, flags), program);

    pid_t pid = -1;
    auto cleanups = hold_cleanups();
    // glibc reports a failed exec here (and reaps the short-lived child itself).
    auto start = [&] {
        return ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), envp.data());
    };
    int rc = 0;
    if (command.jail) {
        const JailedStart jailed = start_jailed(*command.jail, start);
        if (jailed.jail_error != 0)
            throw RunError(RunStep::spawn, jailed.jail_error,
                           "cannot confine " + program + " to its home: " + error_text(jailed.jail_error) +
                               "; --sandbox off runs it unconfined");
        rc = jailed.result;
    } else {
        rc = start();
    }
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
        retry_on_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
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
    retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    note_child_reaped(pid);
}

void ChildProcess::wait_for_end() const noexcept {
    siginfo_t info{};
    retry_on_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); });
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
    if (retry_on_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT); }) <
        0) {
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
    ::rusage ignored{};
    const pid_t reaped = reap_with_usage(pid, status, usage != nullptr ? *usage : ignored);
    // Until now the orphan collection knew the pid as one of ours; after the
    // reap it may belong to anyone.
    note_child_reaped(pid);
    if (reaped < 0) {
        // ECHILD: someone else took the exit status (SIGCHLD ignored, or a
        // stray waitpid(-1)).
        const int e = errno;
        throw RunError(RunStep::wait, e, "waiting for process " + std::to_string(pid) + " failed: " + error_text(e));
    }
    return status;
}

}  // namespace kesh_e2e
