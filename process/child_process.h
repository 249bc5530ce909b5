// The only place in the suite that starts processes. A child gets three pipes,
// a session and process group of its own, an empty signal mask, default signal
// dispositions and no descriptor but 0, 1 and 2, whatever else the suite has
// open at the time.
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

#include "base/cleanup_registry.h"
#include "base/unique_fd.h"
#include "process/command.h"
#include "process/run_error.h"

namespace kesh_e2e {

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

    // Forgets the process and drops its last-resort cleanup; called right
    // before it is reaped, so the cleanup never signals a pid not ours.
    void mark_reaped() noexcept;

    pid_t pid_ = -1;
    CleanupId cleanup_ = 0;  // kills the group if the program must end at once
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd error_;
};

}  // namespace kesh_e2e
