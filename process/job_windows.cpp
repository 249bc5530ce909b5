#include "process/job_windows.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>

#include "base/error_text.h"
#include "base/utf8.h"
#include "base/wide_text.h"
#include "process/run_error.h"

namespace kesh_e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The ids of the processes in `job` now. A job that holds more than fits
// is asked again with room for all, a bounded number of times.
std::vector<DWORD> process_ids(HANDLE job) {
    std::size_t room = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<std::byte> buffer(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) +
                                      room * sizeof(ULONG_PTR));
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
        const bool ok = QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                                  static_cast<DWORD>(buffer.size()), nullptr);
        if (!ok && GetLastError() != ERROR_MORE_DATA)
            return {};
        if (ok && list->NumberOfProcessIdsInList >= list->NumberOfAssignedProcesses) {
            std::vector<DWORD> ids;
            for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i)
                ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
            return ids;
        }
        room = std::max<std::size_t>(room * 2, list->NumberOfAssignedProcesses + 16);
    }
    return {};
}

// The full path of a process's program, or empty.
std::wstring image_path(HANDLE process) {
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size))
        return {};
    path.resize(size);
    return path;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The console host that the system starts for a tool with a console of its
// own (CREATE_NO_WINDOW) joins the tool's job and ends with it: it is the
// system's, not something the tool left. A program can only be this path
// with the rights to write the system directory.
const std::wstring& console_host_path() {
    static const std::wstring path = [] {
        wchar_t directory[MAX_PATH + 1] = {};
        const UINT size = GetSystemDirectoryW(directory, MAX_PATH);
        return size == 0 || size > MAX_PATH ? std::wstring() : std::wstring(directory, size) + L"\\conhost.exe";
    }();
    return path;
}

}  // namespace

ToolJob::ToolJob(const std::string& program) {
    auto guard = hold_cleanups();  // the job is never without its cleanup
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job_) {
        const DWORD e = GetLastError();
        throw RunError(RunStep::spawn, static_cast<int>(e),
                       "cannot make a job object to start " + program + " in: " + windows_error_text(e));
    }
    // No JOB_OBJECT_LIMIT_BREAKAWAY_OK nor SILENT_BREAKAWAY_OK: every process
    // the tool starts is in the job, and CREATE_BREAKAWAY_FROM_JOB fails.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        const DWORD e = GetLastError();
        throw RunError(RunStep::spawn, static_cast<int>(e),
                       "cannot set up the job object to start " + program + " in: " + windows_error_text(e));
    }
    cleanup_ = register_cleanup(CleanupStage::stop_processes,
                                [job = job_.get()] { TerminateJobObject(job, stopped_exit_code); });
}

ToolJob::~ToolJob() {
    if (cleanup_ != 0)
        unregister_cleanup(cleanup_);
    // Closing the job kills what is still in it (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).
}

void ToolJob::terminate() noexcept { TerminateJobObject(job_.get(), stopped_exit_code); }

unsigned long ToolJob::active_processes() const noexcept {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr))
        return 0;
    return accounting.ActiveProcesses;
}

void ToolJob::note_members(ProcessId tool) {
    for (const DWORD pid : process_ids(job_.get())) {
        if (pid == tool || std::any_of(members_.begin(), members_.end(),
                                       [&](const Member& known) { return known.leftover.pid == pid; }))
            continue;
        // Wine's IsProcessInJob wants PROCESS_QUERY_INFORMATION, Windows
        // takes the limited right too, which is all some processes grant.
        UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
        if (!process)
            process.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
        // Gone already, or the id is another process's now: only a process
        // that is in this job is this run's.
        BOOL in_job = FALSE;
        if (!process || !IsProcessInJob(process.get(), job_.get(), &in_job) || !in_job)
            continue;
        const std::wstring path = image_path(process.get());
        if (!path.empty() && same_path(path, console_host_path()))
            continue;
        Member member;
        member.leftover.pid = pid;
        member.leftover.command_line =
            path.empty() ? "(its program could not be read)" : escape_for_terminal(narrow(path));
        member.process = std::move(process);
        members_.push_back(std::move(member));
    }
}

std::vector<Leftover> ToolJob::collect_leftovers(ProcessId tool, std::chrono::milliseconds patience) {
    const auto until = Clock::now() + patience;
    // A process may start another right up to its end: terminating and
    // looking again until the job is empty catches those too.
    for (;;) {
        note_members(tool);
        terminate();
        for (const Member& member : members_) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            WaitForSingleObject(member.process.get(), static_cast<DWORD>(std::max<long long>(left, 0)));
        }
        if (active_processes() == 0 || Clock::now() >= until)
            break;
        // Only processes that were not named yet (or would not open) are left.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<Leftover> leftovers;
    for (Member& member : members_) {
        if (WaitForSingleObject(member.process.get(), 0) != WAIT_OBJECT_0)
            member.leftover.problem = "still running " + std::to_string(patience.count()) +
                                      " ms after its job was terminated";
        leftovers.push_back(std::move(member.leftover));
    }
    members_.clear();
    return leftovers;
}

long ToolJob::peak_memory_kib() const noexcept {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    if (!QueryInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &info, sizeof info, nullptr))
        return 0;
    return static_cast<long>(info.PeakProcessMemoryUsed / 1024);
}

}  // namespace kesh_e2e
