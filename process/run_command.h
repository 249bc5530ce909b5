// One run of a tool from start to end: started, fed its input, both outputs
// drained, stopped when it must be, reaped, and whatever it left behind
// collected, with one value saying how it ended.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/cancel_handle.h"
#include "process/command.h"
#include "process/orphans.h"
#include "process/output_store.h"
#include "process/run_error.h"

namespace kesh_e2e {

struct RunLimits {
    // How long the run may take, from start to the end of both outputs and the
    // exit; zero means no bound. On expiry the tool's process group and every
    // process it left gets SIGTERM, then SIGKILL after `grace`. Windows has no
    // request to stop that every program heeds: there the tool's job is
    // terminated at once and `grace` is not used.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds grace{2'000};
    // Once this is raised the run is stopped the same way.
    CancelHandle cancel = no_cancel;
    // How much of each output is kept; the rest is read and counted.
    OutputBounds keep;
};

// How a run ended: exactly one of these.
enum class RunEnd {
    exited,        // the process exited by itself and its outputs reached their end
    signalled,     // a signal that the suite did not send ended the process (never on Windows,
                   // where a crash is an exit code such as 0xC0000005)
    timed_out,     // the time limit passed while the process ran; it was stopped
    outputs_held,  // the process ended by itself, but something kept its outputs open past the time limit
    cancelled,     // the run was interrupted while the process ran; it was stopped
    not_started,   // the run was interrupted before the process started
};

// Everything one finished run produced.
struct RunResult {
    RunEnd end = RunEnd::not_started;
    int code = -1;    // exit code; -1 when the process ended without one (on Windows the DWORD's bits)
    int signal = 0;   // the signal that ended the process, or 0
    CapturedOutput out;
    CapturedOutput err;
    bool input_closed_early = false;  // the child closed stdin before taking all input
    std::vector<Leftover> leftovers;  // processes it left behind, killed and reaped after it
    std::chrono::nanoseconds elapsed{0};
    // The largest resident set of the process, or of any process it reaped, as
    // the system reports it on reaping. On Windows the most memory that any
    // process of the tool's job committed, else the tool's peak working set;
    // 0 where the system keeps neither (Wine).
    long peak_memory_kib = 0;
};

// Starts `command`, writes `input` to its standard input and closes it, drains
// standard output and standard error concurrently to their ends and reaps the
// process, then kills, reaps and names whatever it left behind. A broken pipe
// while writing counts as the end of input. When the limits stop the run, the
// output so far is kept and `end` says why; a cancel handle that is raised
// already means nothing is started. Throws RunError when a step fails; the
// process is then killed and reaped.
RunResult run_command(const Command& command, std::string_view input, const RunLimits& limits = {});

}  // namespace kesh_e2e
