// The system's side of one run of a tool: the tool started in a process
// group (POSIX) or a job object (Windows) of its own with three pipes, the
// events a run waits for, and the ways to stop the tool and everything it
// started. run_command.cpp drives it; each system implements it in a file of
// its own (tool_process_posix.cpp, tool_process_windows.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_handle.h"
#include "process/command.h"
#include "process/orphans.h"
#include "process/output_store.h"

namespace kesh_e2e {

enum class ToolStream { input, output, error };

// What one step of a stop does to the tool's processes.
enum class StopAction {
    ask_to_end,  // SIGTERM; Windows has no request that every program heeds
    resume,      // SIGCONT: a stopped process must wake to take the request
    end,         // SIGKILL; on Windows the job is terminated
};

// Which of the tool's processes a stop action reaches.
enum class StopReach {
    group,  // the tool's own process group (its job on Windows)
    tree,   // that and every process it left outside, where the system tells
};

// What one wait saw.
struct ToolEvents {
    bool input = false;   // the input can take more
    bool output = false;  // standard output has data or reached its end
    bool error = false;   // standard error likewise
    bool cancelled = false;
    int failure = 0;  // the wait itself failed: the system's error number
    bool ready(ToolStream stream) const noexcept {
        return stream == ToolStream::input ? input : stream == ToolStream::output ? output : error;
    }
};

// How the tool ended, once it is reaped and its leftovers are collected.
struct ToolEnding {
    int code = -1;
    int signal = 0;
    std::vector<Leftover> leftovers;
    long peak_memory_kib = 0;
};

class ToolProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `command`, to be fed `input` (which must outlive this) and to
    // have each output kept within `keep`. Throws RunError(spawn).
    ToolProcess(const Command& command, std::string_view input, OutputBounds keep);
    // Whatever is still running is killed and reaped.
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // The program as error messages name it.
    const std::string& program() const noexcept { return program_; }

    bool is_open(ToolStream stream) const noexcept;

    // Whether the tool's own process has ended (not yet reaped), as last seen;
    // check_ended() asks the system now.
    bool ended() const noexcept { return ended_; }
    bool check_ended();

    // Waits until an open stream is ready, the tool ends, `cancel` is raised,
    // or `until`. `stopping`: the run is being stopped, so the tool's end is
    // looked for even while its outputs are open.
    ToolEvents wait(Clock::time_point until, CancelHandle cancel, bool stopping);

    // Moves what the ready stream takes or holds. Returns 0, or the system's
    // error number (ENOMEM or ERROR_NOT_ENOUGH_MEMORY when the kept output
    // cannot grow); a broken input pipe ends the input and is no failure.
    int serve(ToolStream stream);

    void close_input() noexcept;
    // Closes all three streams; output read so far is kept.
    void close_streams() noexcept;

    // Takes `action` on the processes `reach` names. Nothing when the system
    // has no such action; else the processes but the tool that it reached,
    // named while they ran (on Windows the job names them itself).
    std::optional<std::vector<Leftover>> take(StopAction action, StopReach reach);

    // After close_streams: waits for the tool's end, collects and names
    // whatever it left behind, and reaps it. Throws RunError(wait).
    ToolEnding finish();

    bool input_closed_early() const noexcept;
    // What was kept of an output, in stream order.
    CapturedOutput captured(ToolStream stream);

private:
    struct State;  // the system's own: its child, pipes and what watches them
    std::string program_;
    bool ended_ = false;  // the tool's own process ended (not yet reaped)
    std::unique_ptr<State> state_;
};

// The system's text for an error number that the calls above return.
std::string tool_error_text(int error);

}  // namespace kesh_e2e
