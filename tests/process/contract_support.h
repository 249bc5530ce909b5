// What the table of run_command's contract needs from each system's tests:
// the stand-in tool, a cancel to raise, and looks at processes.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"
#include "process/run_command.h"

namespace kesh_e2e::test {

// The system's stand-in tool (helper.cpp, windows_helper.cpp) with `args`;
// both know the verbs the table uses.
Command stand_in(std::vector<std::string> args);

// `name` made unique to this run of the test on this machine (this
// process's id and a count), for whatever ties a process or a file to it:
// another run of the same tests at the same time never matches it.
inline std::string unique_to_this_run(std::string_view name) {
    static std::atomic<unsigned> count{0};
    return std::string(name) + "-" + std::to_string(current_process_id()) + "-" + std::to_string(++count);
}

// Makes this process take in the orphans of the tools it runs, where the
// system lets it; leftovers are found either way.
void take_in_orphans();

// True once process `pid` has ended (a record of it may stay), within `bound`.
bool process_ended_within(ProcessId pid, std::chrono::milliseconds bound);

// How the end of a tool that its run stopped reads on this system: the
// signal that ended it (POSIX) or the exit code its job was terminated with.
struct StoppedTool {
    int code;
    int signal;
};
StoppedTool stopped_tool();

// A cancel handle that the test raises.
class TestCancel {
public:
    TestCancel();
    ~TestCancel();
    TestCancel(const TestCancel&) = delete;
    TestCancel& operator=(const TestCancel&) = delete;
    CancelHandle handle() const noexcept { return handle_; }
    void raise();

private:
    CancelHandle handle_ = no_cancel;
    CancelHandle raiser_ = no_cancel;  // the pipe's write end on POSIX; unused on Windows
};

}  // namespace kesh_e2e::test
