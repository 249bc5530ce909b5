// The only place in the suite that starts processes. A child gets three pipes,
// its own process group, an empty signal mask, default signal dispositions and
// no descriptor but 0, 1 and 2, whatever else the suite has open at the time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hook/orphans.h"
#include "hook/output_capture.h"
#include "hook/unique_fd.h"
#include "suite/cleanup_registry.h"

namespace kesh_e2e {

// A process to start: built first, started by run_command.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is the program path
    EnvSettings env;                // set over the inherited environment, in order

    Command& arg(std::string value);
    // Sets a variable; a later setting of the same key replaces the earlier one.
    Command& set_env(std::string key, std::string value);
};

// The step of a run that failed.
enum class RunStep { spawn, write, read, wait };

class RunError : public std::runtime_error {
public:
    RunError(RunStep step, int error_number, const std::string& what)
        : std::runtime_error(what), step_(step), errno_(error_number) {}
    RunStep step() const noexcept { return step_; }
    int error_number() const noexcept { return errno_; }

private:
    RunStep step_;
    int errno_;
};

struct RunLimits {
    // How long the run may take, from start to the end of both outputs and the
    // exit; zero means no bound. On expiry the tool's process group and every
    // process it left gets SIGTERM, then SIGKILL after `grace`.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds grace{2'000};
    // When this descriptor becomes readable the run is stopped the same way.
    int cancel_fd = -1;
    // How much of each output is kept; the rest is read and counted.
    OutputBounds keep;
};

// How a run ended: exactly one of these.
enum class RunEnd {
    exited,        // the process exited by itself and its outputs reached their end
    signalled,     // a signal that the suite did not send ended the process
    timed_out,     // the time limit passed while the process ran; it was stopped
    outputs_held,  // the process ended by itself, but something kept its outputs open past the time limit
    cancelled,     // the run was interrupted while the process ran; it was stopped
    not_started,   // the run was interrupted before the process started
};

// Everything one finished run produced.
struct RunResult {
    RunEnd end = RunEnd::not_started;
    int code = -1;    // exit code; -1 when the process ended without one
    int signal = 0;   // the signal that ended the process, or 0
    CapturedOutput out;
    CapturedOutput err;
    bool input_closed_early = false;  // the child closed stdin before taking all input
    std::vector<Leftover> leftovers;  // processes it left behind, killed and reaped after it
    std::chrono::nanoseconds elapsed{0};
    long peak_memory_kib = 0;  // the process's largest resident set, as the system reports it on reaping
};

// One started child: its pid (also its session and process group id) and the
// parent's ends of its three pipes. Move-only. Dropped while the process has not been
// reaped, it kills the whole process group with SIGKILL and reaps the
// process, so a child that a failing case abandons never stays running.
class ChildProcess {
public:
    // Starts `command` with a new pipe on each of 0, 1 and 2. The parent's
    // ends are close-on-exec and non-blocking. Throws RunError(spawn), naming
    // the program and the error, when the process cannot be started.
    static ChildProcess spawn(const Command& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }
    UniqueFd& input() noexcept { return input_; }    // write end of the child's stdin
    UniqueFd& output() noexcept { return output_; }  // read end of the child's stdout
    UniqueFd& error() noexcept { return error_; }    // read end of the child's stderr

    // True until the process has been reaped.
    bool running() const noexcept { return pid_ > 0; }
    // Sends `signal` to the child's process group; no-op once reaped.
    void signal_group(int signal) const noexcept;
    // True once the process has ended, without reaping it, so its pid (the
    // group id) cannot be reused while the group may still be signalled.
    bool has_ended() const;
    // Blocks until the process has ended, leaving it unreaped.
    void wait_for_end() const noexcept;
    // Blocks until the process ends and reaps it; returns the wait status.
    // With `usage`, the process's resource usage goes there. Throws RunError(wait).
    int wait(::rusage* usage = nullptr);

private:
    ChildProcess() = default;
    void kill_and_reap() noexcept;

    // Forgets the process; called right before it is reaped.
    void mark_reaped() noexcept;

    pid_t pid_ = -1;
    CleanupId cleanup_ = 0;  // kills the group if the program must end at once
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd error_;
};

// Starts `command`, writes `input` to its standard input and closes it, drains
// standard output and standard error concurrently to their ends and reaps the
// process, then kills, reaps and names whatever it left behind. A broken pipe
// while writing counts as the end of input. When the limits stop the run, the
// output so far is kept and `end` says why; a cancel_fd that is readable
// already means nothing is started. Throws RunError when a step fails; the
// process is then killed and reaped.
RunResult run_command(const Command& command, std::string_view input, const RunLimits& limits = {});

// The environment of a child: the parent's entries in their order, each key
// that `settings` names replaced in place (at its first occurrence; later
// copies in the parent are dropped), keys new to the parent appended in the
// order of `settings`. A key set twice in `settings` takes the later value.
// No key that `settings` names appears twice; other entries pass unchanged.
// `parent` may be null (an empty environment).
std::vector<std::string> build_environment(const char* const* parent, const EnvSettings& settings);

}  // namespace kesh_e2e
