// Shared pieces of the process and hook tests: the helper program and looks
// at processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "process/run_command.h"

namespace kesh_e2e::test {

// The helper program.
std::filesystem::path helper();

// The helper with the given arguments.
Command helper_command(std::initializer_list<std::string> args);

// True while some process of group `pgid` is alive (zombies do not count).
bool group_alive(pid_t pgid);

// Waits up to `bound` for group `pgid` to have no live process.
bool group_gone_within(pid_t pgid, std::chrono::milliseconds bound);

// The processes whose parent is this process.
std::vector<pid_t> children_of_self();

// The number after the first `word` in `text` that a space and a digit follow, or -1.
pid_t number_after(const std::string& text, const std::string& word);

// A pipe that the test owns; write_byte makes the read end readable.
struct TestPipe {
    TestPipe();
    ~TestPipe();
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    void write_byte() const;
    int read_end = -1;
    int write_end = -1;
};

}  // namespace kesh_e2e::test
