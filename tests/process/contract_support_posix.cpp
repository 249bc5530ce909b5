/*
 * Backs the contract tests on POSIX with the shared test helpers and a pipe as the cancel: its
 * read end is the handle given out, and raising writes one byte to the other end.
 */
#include "tests/process/contract_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/process/test_support.h"

namespace kesh_e2e::test {

Command stand_in(std::vector<std::string> args) {
    Command command;
    command.program = helper();
    command.args = std::move(args);
    return command;
}

void take_in_orphans() { adopt_orphans(); }

bool process_ended_within(ProcessId pid, std::chrono::milliseconds bound) { return group_gone_within(pid, bound); }

StoppedTool stopped_tool() { return {-1, SIGTERM}; }

TestCancel::TestCancel() {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("cannot make the cancel pipe");
    handle_ = fds[0];
    // Close-on-exec on both ends keeps them out of the tools that get started.
    raiser_ = fds[1];
    ::fcntl(handle_, F_SETFD, FD_CLOEXEC);
    ::fcntl(raiser_, F_SETFD, FD_CLOEXEC);
}

TestCancel::~TestCancel() {
    ::close(handle_);
    ::close(raiser_);
}

void TestCancel::raise() {
    const char byte = 'x';
    // The byte stays in the pipe until read, so an early raise is not lost.
    if (::write(raiser_, &byte, 1) != 1)
        throw std::runtime_error("cannot raise the cancel");
}

}  // namespace kesh_e2e::test
