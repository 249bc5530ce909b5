/*
 * Backs the contract tests on Windows with a helper program beside the test executable, process
 * handles to wait on, and an event as the cancel handle.
 */
#include "tests/process/contract_support.h"

#include <windows.h>

#include <stdexcept>

#include "process/job_windows.h"

namespace kesh_e2e::test {

Command stand_in(std::vector<std::string> args) {
    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    Command command;
    command.program = std::filesystem::path(self).parent_path() / L"kesh_windows_helper.exe";
    command.args = std::move(args);
    return command;
}

void take_in_orphans() {}  // a tool's job holds every process it starts

bool process_ended_within(ProcessId pid, std::chrono::milliseconds bound) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr)
        return true;  // gone
    // The open handle keeps the process id from being reused during the wait; a timeout gives
    // false.
    const bool ended = WaitForSingleObject(process, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

StoppedTool stopped_tool() { return {static_cast<int>(ToolJob::stopped_exit_code), 0}; }

// Manual reset (TRUE) and initially unset (FALSE): once raised, the event stays set for every
// later wait.
TestCancel::TestCancel() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (handle_ == nullptr)
        throw std::runtime_error("cannot make the cancel event");
}

TestCancel::~TestCancel() { CloseHandle(handle_); }

void TestCancel::raise() { SetEvent(handle_); }

}  // namespace kesh_e2e::test
