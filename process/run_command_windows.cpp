// run_command on Windows: the tool in a job object of its own, its three
// standard handles the only ones it inherits, its input fed and its outputs
// drained by overlapped I/O from one loop.
#include "process/run_command.h"

#include "process/pipe_windows.h"  // <windows.h>
#include <psapi.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "base/error_text.h"
#include "base/wide_text.h"
#include "process/command_line.h"
#include "process/job_windows.h"

namespace kesh_e2e {
namespace {

using Clock = std::chrono::steady_clock;

// How long the outputs may stay open after the job was terminated: only a
// process outside the job can hold them then (one the tool handed a copy of
// its handle to), and the run does not wait for that one.
constexpr std::chrono::milliseconds outputs_after_stop{1'000};

// How long the processes of a job may take to end once it is terminated.
constexpr std::chrono::milliseconds end_patience{2'000};
// How long the tool itself may take to end then, before the run fails.
constexpr DWORD tool_end_patience_ms = 10'000;

[[noreturn]] void fail(RunStep step, DWORD error, const std::string& what) {
    throw RunError(step, static_cast<int>(error), what + ": " + windows_error_text(error));
}

// The attribute list that names the only handles a child inherits.
class InheritOnly {
public:
    InheritOnly(HANDLE* handles, std::size_t count, const std::string& program) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails, saying the size
        buffer_ = std::make_unique<std::byte[]>(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size))
            fail(RunStep::spawn, GetLastError(), "cannot prepare to start " + program);
        initialized_ = true;
        if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                       nullptr, nullptr))
            fail(RunStep::spawn, GetLastError(), "cannot name the handles that " + program + " inherits");
    }
    ~InheritOnly() {
        if (initialized_)
            DeleteProcThreadAttributeList(list());
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const noexcept {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    }

private:
    std::unique_ptr<std::byte[]> buffer_;
    bool initialized_ = false;
};

struct Started {
    UniqueHandle process;
    DWORD pid = 0;
};

// Starts the command suspended, puts it into `job` and lets it run. Its
// standard handles are `in`, `out` and `err`, and it inherits nothing else.
//
// Those three are inheritable from birth (make_child_pipe), which is safe
// because every process the suite starts, on any thread, is started here,
// with a PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming its own three handles: a
// child never receives another run's pipe ends, however runs overlap.
// Marking them inheritable only around CreateProcessW would buy nothing:
// the danger is another CreateProcessW that inherits without a list, and the
// suite makes none.
Started start_in_job(const Command& command, const std::string& program, ToolJob& job, HANDLE in, HANDLE out,
                     HANDLE err) {
    const std::wstring application = command.program.wstring();
    std::wstring line;
    std::wstring environment;
    try {
        line = widen(quote_windows_command_line(program, command.args));
        environment = build_environment_block(command.env);
    } catch (const std::invalid_argument& refused) {
        throw RunError(RunStep::spawn, ERROR_INVALID_PARAMETER, "cannot start " + program + ": " + refused.what());
    }

    HANDLE inherited[] = {in, out, err};
    InheritOnly inherit(inherited, std::size(inherited), program);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = inherit.list();
    // Suspended until it is in its job, so that nothing it starts escapes.
    // A console of its own without a window (CREATE_NO_WINDOW), so that it
    // can neither write to the suite's console nor get its Ctrl-C: the
    // counterpart of a tool without a controlling terminal.
    const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;

    PROCESS_INFORMATION info{};
    // A last-resort stop must not come between the start and the job: it
    // would miss a suspended process that nothing else ever ends.
    auto guard = hold_cleanups();
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(), nullptr,
                        &startup.StartupInfo, &info))
        fail(RunStep::spawn, GetLastError(), "cannot start " + program);
    Started started{UniqueHandle(info.hProcess), info.dwProcessId};
    UniqueHandle thread(info.hThread);
    if (!AssignProcessToJobObject(job.handle(), info.hProcess)) {
        const DWORD e = GetLastError();
        TerminateProcess(info.hProcess, ToolJob::stopped_exit_code);
        fail(RunStep::spawn, e, "cannot put " + program + " into a job object");
    }
    if (ResumeThread(info.hThread) == static_cast<DWORD>(-1))
        fail(RunStep::spawn, GetLastError(), "cannot let " + program + " run");  // the job's end kills it
    return started;
}

bool is_set(HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }

DWORD wait_ms(Clock::time_point now, Clock::time_point until) {
    if (until == Clock::time_point::max())
        return INFINITE;
    if (until <= now)
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

}  // namespace

RunResult run_command(const Command& command, std::string_view input, const RunLimits& limits) {
    const std::string program = narrow(command.program.wstring());
    const auto start = Clock::now();
    RunResult result;

    if (is_cancelled(limits.cancel)) {
        result.end = RunEnd::not_started;  // interrupted before it started: start nothing
        return result;
    }

    // Declared first, destroyed last: whatever fails below, closing the job
    // kills every process of the run.
    ToolJob job(program);
    ChildPipe in_pipe;
    ChildPipe out_pipe;
    ChildPipe err_pipe;
    for (auto [flow, pipe] : {std::pair{PipeFlow::to_child, &in_pipe}, std::pair{PipeFlow::from_child, &out_pipe},
                              std::pair{PipeFlow::from_child, &err_pipe}})
        if (const DWORD e = make_child_pipe(flow, *pipe); e != 0)
            fail(RunStep::spawn, e, "cannot create a pipe to start " + program);
    // Each stops its I/O before its buffer goes, also when this throws.
    PipeWriter feeder(input);
    PipeReader out(limits.keep);
    PipeReader err(limits.keep);
    for (auto [end, pipe] : {std::pair<OverlappedPipe*, ChildPipe*>{&feeder, &in_pipe},
                             std::pair<OverlappedPipe*, ChildPipe*>{&out, &out_pipe},
                             std::pair<OverlappedPipe*, ChildPipe*>{&err, &err_pipe}})
        if (const DWORD e = end->open(std::move(pipe->ours)); e != 0)
            fail(RunStep::spawn, e, "cannot set up the pipes of " + program);

    Started child = start_in_job(command, program, job, in_pipe.theirs.get(), out_pipe.theirs.get(),
                                 err_pipe.theirs.get());
    // Only the child holds its ends now: its exit (and its children's) ends the streams.
    in_pipe.theirs.reset();
    out_pipe.theirs.reset();
    err_pipe.theirs.reset();

    const bool bounded = limits.timeout > std::chrono::milliseconds::zero() &&
                         limits.timeout < std::chrono::hours(24 * 365);
    const Clock::time_point deadline = bounded ? start + limits.timeout : Clock::time_point::max();

    auto pump_input = [&] {
        if (const DWORD e = feeder.pump(); e != 0)
            fail(RunStep::write, e, "writing to the standard input of " + program + " failed");
    };
    auto pump_output = [&](PipeReader& reader, const char* stream) {
        if (const DWORD e = reader.pump(); e != 0)
            fail(RunStep::read, e, std::string("reading the standard ") + stream + " of " + program + " failed");
    };
    pump_input();
    pump_output(out, "output");
    pump_output(err, "error");

    std::optional<RunEnd> stopped;  // why the run is being stopped, once it is
    bool ended = false;             // the tool's process ended
    Clock::time_point give_up = Clock::time_point::max();
    auto begin_stop = [&](RunEnd why) {
        if (!ended)
            ended = is_set(child.process.get());
        // Something else kept the outputs open after the process ended by itself.
        stopped = why == RunEnd::timed_out && ended ? RunEnd::outputs_held : why;
        feeder.stop();
        job.note_members(child.pid);  // named now: the stop ends them
        job.terminate();
        give_up = Clock::now() + outputs_after_stop;
    };

    for (;;) {
        if (!out.is_open() && !err.is_open() && ended)
            break;
        const auto now = Clock::now();
        if (!stopped && now >= deadline)
            begin_stop(RunEnd::timed_out);
        if (stopped && now >= give_up)
            break;  // whatever still holds an output open is abandoned

        HANDLE handles[5];
        DWORD count = 0;
        if (feeder.pending())
            handles[count++] = feeder.event();
        if (out.pending())
            handles[count++] = out.event();
        if (err.pending())
            handles[count++] = err.event();
        if (!ended)
            handles[count++] = child.process.get();
        const bool watch_cancel = !stopped && limits.cancel != no_cancel;
        if (watch_cancel)
            handles[count++] = limits.cancel;
        if (count == 0)
            break;  // cannot happen: an open output always has a read under way

        const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, wait_ms(now, stopped ? give_up : deadline));
        if (woke == WAIT_FAILED)
            fail(RunStep::read, GetLastError(), "waiting for the output of " + program + " failed");
        // Every handle that is set is served, not only the first one the
        // wait reports: a stream that always has data cannot starve the rest.
        if (watch_cancel && is_cancelled(limits.cancel))
            begin_stop(RunEnd::cancelled);
        if (!ended)
            ended = is_set(child.process.get());
        if (feeder.pending() && is_set(feeder.event()))
            pump_input();
        if (out.pending() && is_set(out.event()))
            pump_output(out, "output");
        if (err.pending() && is_set(err.event()))
            pump_output(err, "error");
    }

    feeder.stop();
    out.stop();
    err.stop();
    // Whatever is still in the job now, the tool's end or the stop past, it
    // left behind: named, killed, and waited for.
    result.leftovers = job.collect_leftovers(child.pid, end_patience);
    if (WaitForSingleObject(child.process.get(), tool_end_patience_ms) != WAIT_OBJECT_0)
        throw RunError(RunStep::wait, static_cast<int>(WAIT_TIMEOUT),
                       "process " + std::to_string(child.pid) + " (" + program +
                           ") did not end after its job was terminated; end it by hand");
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(child.process.get(), &exit_code))
        fail(RunStep::wait, GetLastError(), "cannot read the exit code of " + program);
    result.code = static_cast<int>(exit_code);
    result.end = stopped ? *stopped : RunEnd::exited;
    result.input_closed_early = feeder.closed_early();
    result.peak_memory_kib = job.peak_memory_kib();
    if (result.peak_memory_kib == 0) {
        PROCESS_MEMORY_COUNTERS counters{};
        if (K32GetProcessMemoryInfo(child.process.get(), &counters, sizeof counters))
            result.peak_memory_kib = static_cast<long>(counters.PeakWorkingSetSize / 1024);
    }
    result.out = out.finish();
    result.err = err.finish();
    result.elapsed = Clock::now() - start;
    return result;
}

}  // namespace kesh_e2e
