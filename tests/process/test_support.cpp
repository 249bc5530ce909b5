/*
 * Builds commands for the helper program and looks at live processes through /proc, so it needs
 * Linux. Each look reads the stat files afresh and can miss a process that starts or ends during
 * the scan; the group wait therefore repeats its look until a deadline. A small pipe type owns
 * both of its descriptors.
 */
#include "tests/process/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>


namespace kesh_e2e::test {

std::filesystem::path helper() { return KESH_PROCESS_HELPER; }

Command helper_command(std::initializer_list<std::string> args) {
    Command command;
    command.program = helper();
    for (const auto& a : args) command.arg(a);
    return command;
}

namespace {

struct ProcStat {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

// Every process in /proc, read from its stat line.
std::vector<ProcStat> all_processes() {
    std::vector<ProcStat> list;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc");
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(file, line)) continue;  // gone meanwhile
        // The name in parentheses may itself hold spaces and parentheses, so the fields are read
        // after the last one. "12 (a) b) S 1 12" leaves "S 1 12": state, parent, group.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        ProcStat stat;
        stat.pid = std::atoi(name.c_str());
        rest >> stat.state >> stat.ppid >> stat.pgrp;
        list.push_back(stat);
    }
    ::closedir(dir);
    return list;
}

}  // namespace

bool group_alive(pid_t pgid) {
    // Signal 0 only asks whether the group exists. Zombies still count for kill, so a yes is
    // settled by the states in /proc.
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
    for (const auto& p : all_processes())
        if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') return true;
    return false;
}

bool group_gone_within(pid_t pgid, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Looked at before the clock, so a bound of zero still gets one look.
        if (!group_alive(pgid)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<pid_t> children_of_self() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const auto& p : all_processes())
        if (p.ppid == self) children.push_back(p.pid);
    return children;
}

pid_t number_after(const std::string& text, const std::string& word) {
    const std::string key = word + " ";
    // Skips matches with no digit after the space: "pid x pid 42" with the word "pid" gives 42.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t digits = at + key.size();
        if (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            return static_cast<pid_t>(std::atol(text.c_str() + digits));
    }
    return -1;
}

TestPipe::TestPipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of programs that the tests start, where a stray write end
    // would hold back end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end = fds[0];
    write_end = fds[1];
}

TestPipe::~TestPipe() {
    ::close(read_end);
    ::close(write_end);
}

void TestPipe::write_byte() const {
    const char byte = 'x';
    if (::write(write_end, &byte, 1) != 1) throw std::runtime_error("write to the test pipe failed");
}

}  // namespace kesh_e2e::test
