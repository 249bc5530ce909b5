// One run of a tool, the same on every system: the tool is fed and drained
// from one loop that waits for its streams, its end, the time limit and the
// cancel at once, and stopped by the one stop table. What differs between
// systems is behind ToolProcess.
#include "process/run_command.h"

#include <optional>

#include "process/stop_policy.h"
#include "process/tool_process.h"

namespace kesh_e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr ToolStream all_streams[] = {ToolStream::input, ToolStream::output, ToolStream::error};

[[noreturn]] void fail_to_serve(ToolStream stream, int error, const std::string& program) {
    const std::string what = stream == ToolStream::input    ? "writing to the standard input of "
                             : stream == ToolStream::output ? "reading the standard output of "
                                                            : "reading the standard error of ";
    throw RunError(stream == ToolStream::input ? RunStep::write : RunStep::read, error,
                   what + program + " failed: " + tool_error_text(error));
}

}  // namespace

RunResult run_command(const Command& command, std::string_view input, const RunLimits& limits) {
    RunResult result;
    if (is_cancelled(limits.cancel)) {
        result.end = RunEnd::not_started;  // interrupted before it started: start nothing
        return result;
    }

    ToolProcess tool(command, input, limits.keep);
    // The time limit is the tool's own: it starts once the tool has started,
    // whatever the start waited for.
    const auto start = Clock::now();
    StopPolicy stop(tool, limits.grace);

    const bool bounded = limits.timeout > std::chrono::milliseconds::zero() &&
                         limits.timeout < std::chrono::hours(24 * 365);
    const Clock::time_point deadline = bounded ? start + limits.timeout : Clock::time_point::max();

    std::optional<RunEnd> stopped;  // why the run is being stopped, once it is
    auto begin_stop = [&](RunEnd why, Clock::time_point now) {
        // Something else kept the outputs open after the process ended by itself.
        stopped = why == RunEnd::timed_out && (tool.ended() || tool.check_ended()) ? RunEnd::outputs_held : why;
        tool.close_input();
        stop.begin(now);
    };

    auto serve = [&](ToolStream stream) {
        if (const int error = tool.serve(stream); error != 0)
            fail_to_serve(stream, error, tool.program());
    };
    // Each stream is served once before the first wait: on Windows that
    // starts the first overlapped write and reads, which the wait then sees end.
    for (const ToolStream stream : all_streams)
        if (tool.is_open(stream))
            serve(stream);

    for (;;) {
        if (!tool.is_open(ToolStream::output) && !tool.is_open(ToolStream::error) && tool.ended())
            break;
        const auto now = Clock::now();
        if (!stopped && now >= deadline)
            begin_stop(RunEnd::timed_out, now);
        if (!stop.advance(now))
            break;  // whatever still holds an output open is abandoned

        const ToolEvents events =
            tool.wait(stopped ? stop.step_until() : deadline, stopped ? no_cancel : limits.cancel, stopped.has_value());
        if (events.failure != 0)
            throw RunError(RunStep::read, events.failure,
                           "waiting for the output of " + tool.program() + " failed: " + tool_error_text(events.failure));
        // Every stream that is ready is served, not only the first one the
        // wait saw: a stream that always has data cannot starve the rest.
        if (events.cancelled)
            begin_stop(RunEnd::cancelled, Clock::now());
        for (const ToolStream stream : all_streams)
            if (events.ready(stream) && tool.is_open(stream))
                serve(stream);
    }

    // Nothing of the tool's group may outlive the run: a member that shrugged
    // off the stop, or one the tool left behind after closing its outputs,
    // is ended now; then whatever it left outside the group is collected,
    // and the tool is reaped last.
    tool.close_streams();
    stop.end_group();
    ToolEnding ending = tool.finish();
    stop.name_signalled(ending.leftovers);

    result.code = ending.code;
    result.signal = ending.signal;
    result.leftovers = std::move(ending.leftovers);
    result.peak_memory_kib = ending.peak_memory_kib;
    result.end = stopped ? *stopped : result.signal != 0 ? RunEnd::signalled : RunEnd::exited;
    result.input_closed_early = tool.input_closed_early();
    result.out = tool.captured(ToolStream::output);
    result.err = tool.captured(ToolStream::error);
    result.elapsed = Clock::now() - start;
    return result;
}

}  // namespace kesh_e2e
