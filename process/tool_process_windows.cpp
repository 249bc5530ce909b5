// ToolProcess on Windows: the tool in a job object of its own, its three
// standard handles the only ones it inherits, its input fed and its outputs
// drained by overlapped I/O, all waited on at once.
#include "process/tool_process.h"

#include "process/pipe_windows.h"  // <windows.h>
#include <psapi.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/error_text.h"
#include "base/wide_text.h"
#include "process/command_line.h"
#include "process/job_windows.h"
#include "process/run_error.h"

namespace kesh_e2e {
namespace {

using Clock = ToolProcess::Clock;

// How long the processes of a job may take to end once it is terminated.
constexpr std::chrono::milliseconds end_patience{2'000};
// How long the tool itself may take to end then, before the run fails.
constexpr DWORD tool_end_patience_ms = 10'000;
// Wine's CreateProcessW waits until the new process has set itself up, and
// fails with ERROR_INTERNAL_ERROR when that process died on the way, before
// its program started; now and then that befalls a sound program under load.
// Such a start is made again, this many times in all: the tool never ran, so
// starting it again cannot change what it did.
constexpr int start_attempts = 3;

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
        environment = build_environment_block(command.env, command.unset);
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
    for (int attempt = 1;; ++attempt) {
        std::wstring writable_line = line;  // CreateProcessW may write into it
        if (CreateProcessW(application.c_str(), writable_line.data(), nullptr, nullptr, TRUE, flags,
                           environment.data(), nullptr, &startup.StartupInfo, &info))
            break;
        const DWORD e = GetLastError();
        if (e != ERROR_INTERNAL_ERROR || attempt == start_attempts)
            fail(RunStep::spawn, e, "cannot start " + program);
    }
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

struct ToolProcess::State {
    State(const std::string& program, std::string_view input, OutputBounds keep)
        : job(program), feeder(input), out(keep), err(keep) {}

    // Made before the pipes and the tool, destroyed after them: whatever
    // fails, closing the job kills every process of the run.
    ToolJob job;
    // Each stops its I/O before its buffer goes, also when a step throws.
    PipeWriter feeder;
    PipeReader out;
    PipeReader err;
    Started child;
};

ToolProcess::ToolProcess(const Command& command, std::string_view input, OutputBounds keep)
    : program_(narrow(command.program.wstring())), state_(std::make_unique<State>(program_, input, keep)) {
    State& s = *state_;
    ChildPipe in_pipe;
    ChildPipe out_pipe;
    ChildPipe err_pipe;
    for (auto [flow, pipe] : {std::pair{PipeFlow::to_child, &in_pipe}, std::pair{PipeFlow::from_child, &out_pipe},
                              std::pair{PipeFlow::from_child, &err_pipe}})
        if (const DWORD e = make_child_pipe(flow, *pipe); e != 0)
            fail(RunStep::spawn, e, "cannot create a pipe to start " + program_);
    for (auto [end, pipe] : {std::pair<OverlappedPipe*, ChildPipe*>{&s.feeder, &in_pipe},
                             std::pair<OverlappedPipe*, ChildPipe*>{&s.out, &out_pipe},
                             std::pair<OverlappedPipe*, ChildPipe*>{&s.err, &err_pipe}})
        if (const DWORD e = end->open(std::move(pipe->ours)); e != 0)
            fail(RunStep::spawn, e, "cannot set up the pipes of " + program_);

    s.child = start_in_job(command, program_, s.job, in_pipe.theirs.get(), out_pipe.theirs.get(),
                           err_pipe.theirs.get());
    // Only the child holds its ends now (they close as this returns): its
    // exit, and its children's, ends the streams.
}

ToolProcess::~ToolProcess() = default;

bool ToolProcess::is_open(ToolStream stream) const noexcept {
    const State& s = *state_;
    if (stream == ToolStream::input)
        return s.feeder.is_open();
    return (stream == ToolStream::output ? s.out : s.err).is_open();
}

bool ToolProcess::check_ended() {
    if (!ended_)
        ended_ = is_set(state_->child.process.get());
    return ended_;
}

ToolEvents ToolProcess::wait(Clock::time_point until, CancelHandle cancel, bool) {
    State& s = *state_;
    ToolEvents events;
    HANDLE handles[5];
    DWORD count = 0;
    for (const OverlappedPipe* pipe : {static_cast<const OverlappedPipe*>(&s.feeder),
                                       static_cast<const OverlappedPipe*>(&s.out),
                                       static_cast<const OverlappedPipe*>(&s.err)})
        if (pipe->pending())
            handles[count++] = pipe->event();
    if (!ended_)
        handles[count++] = s.child.process.get();
    if (cancel != no_cancel)
        handles[count++] = cancel;
    if (count == 0)
        return events;  // cannot happen: an open output always has a read under way

    if (WaitForMultipleObjects(count, handles, FALSE, wait_ms(Clock::now(), until)) == WAIT_FAILED) {
        events.failure = static_cast<int>(GetLastError());
        return events;
    }
    events.cancelled = is_cancelled(cancel);
    check_ended();
    events.input = s.feeder.pending() && is_set(s.feeder.event());
    events.output = s.out.pending() && is_set(s.out.event());
    events.error = s.err.pending() && is_set(s.err.event());
    return events;
}

int ToolProcess::serve(ToolStream stream) {
    State& s = *state_;
    const DWORD error = stream == ToolStream::input ? s.feeder.pump() : (stream == ToolStream::output ? s.out : s.err).pump();
    return static_cast<int>(error);
}

void ToolProcess::close_input() noexcept { state_->feeder.stop(); }

void ToolProcess::close_streams() noexcept {
    state_->feeder.stop();
    state_->out.stop();
    state_->err.stop();
}

std::optional<std::vector<Leftover>> ToolProcess::take(StopAction action, StopReach) {
    // Every process of the tool is in its job, which is ended as a whole;
    // there is nothing to ask first.
    if (action != StopAction::end)
        return std::nullopt;
    state_->job.note_members(state_->child.pid);  // named now: the end takes them
    state_->job.terminate();
    return std::vector<Leftover>{};
}

ToolEnding ToolProcess::finish() {
    State& s = *state_;
    ToolEnding ending;
    // Whatever is still in the job now, the tool's end or the stop past, it
    // left behind: named, killed, and waited for.
    ending.leftovers = s.job.collect_leftovers(s.child.pid, end_patience);
    if (WaitForSingleObject(s.child.process.get(), tool_end_patience_ms) != WAIT_OBJECT_0)
        throw RunError(RunStep::wait, static_cast<int>(WAIT_TIMEOUT),
                       "process " + std::to_string(s.child.pid) + " (" + program_ +
                           ") did not end after its job was terminated; end it by hand");
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(s.child.process.get(), &exit_code))
        fail(RunStep::wait, GetLastError(), "cannot read the exit code of " + program_);
    ending.code = static_cast<int>(exit_code);
    ending.peak_memory_kib = s.job.peak_memory_kib();
    if (ending.peak_memory_kib == 0) {
        PROCESS_MEMORY_COUNTERS counters{};
        if (K32GetProcessMemoryInfo(s.child.process.get(), &counters, sizeof counters))
            ending.peak_memory_kib = static_cast<long>(counters.PeakWorkingSetSize / 1024);
    }
    return ending;
}

bool ToolProcess::input_closed_early() const noexcept { return state_->feeder.closed_early(); }

CapturedOutput ToolProcess::captured(ToolStream stream) {
    return stream == ToolStream::output ? state_->out.finish() : state_->err.finish();
}

std::string tool_error_text(int error) { return windows_error_text(static_cast<unsigned long>(error)); }

}  // namespace kesh_e2e
