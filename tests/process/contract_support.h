// What the table of run_command's contract needs from each system's tests:
// the stand-in tool, a cancel to raise, and looks at processes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process/run_command.h"
#include "tests/support/unique_name.h"

namespace kesh_e2e::test {

// The system's stand-in tool (helper.cpp, windows_helper.cpp) with `args`;
// both know the verbs the table uses.
Command stand_in(std::vector<std::string> args);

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
