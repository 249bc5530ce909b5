// What every system tells alike, through /proc where it has it and POSIX
// where it has not. What differs lives beside: reaper_*.cpp (taking in
// orphans) and process_list_*.cpp (listing every process).
#include "process/process_table.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "process/proc_files.h"

namespace kesh_e2e {

std::optional<ProcessFacts> facts_of(pid_t pid) {
    ProcessFacts facts;
    const std::string text = read_proc(proc_path(pid, "stat"), 4096);
    if (!text.empty()) {
        // "pid (name) state ppid pgrp session ...": the name may hold
        // anything, parentheses included.
        const std::size_t name_end = text.rfind(')');
        if (name_end == std::string::npos || name_end + 2 >= text.size())
            return std::nullopt;
        std::string_view rest = std::string_view(text).substr(name_end + 2);
        // The leader of a thread group that still has other threads shows as
        // a zombie too; only one alone in its task list has truly ended.
        facts.zombie = rest[0] == 'Z' && numeric_entries(proc_path(pid, "task")).size() <= 1;
        long fields[3] = {};  // ppid, pgrp, session
        rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
        for (long& field : fields) {
            const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), field);
            if (error != std::errc())
                return std::nullopt;
            rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
            if (!rest.empty())
                rest.remove_prefix(1);
        }
        facts.group = static_cast<pid_t>(fields[1]);
        facts.session = static_cast<pid_t>(fields[2]);
        return facts;
    }
    // Without /proc: POSIX asks the process itself. A zombie still answers.
    facts.group = ::getpgid(pid);
    facts.session = ::getsid(pid);
    if (facts.group < 0 || facts.session < 0)
        return std::nullopt;
    return facts;
}

std::string environment_of(pid_t pid, std::size_t limit) { return read_proc_of(pid, "environ", limit); }

std::vector<unsigned long long> pipes_held_by(pid_t pid, std::size_t limit) {
    std::vector<unsigned long long> inodes;
    std::string fd_dir = proc_path(pid, "fd");
    std::vector<pid_t> fds = numeric_entries(fd_dir);
    // A main thread that has ended shows no descriptors; the others hold them.
    for (pid_t thread : fds.empty() ? numeric_entries(proc_path(pid, "task")) : std::vector<pid_t>{}) {
        if (thread == pid)
            continue;
        fd_dir = proc_path(pid, "task") + "/" + std::to_string(thread) + "/fd";
        fds = numeric_entries(fd_dir);
        if (!fds.empty())
            break;
    }
    std::size_t looked = 0;
    for (pid_t fd : fds) {
        if (looked++ >= limit)
            break;
        char target[64];
        const std::string link = fd_dir + "/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string_view text(target, static_cast<std::size_t>(n));
        constexpr std::string_view prefix = "pipe:[";
        if (text.substr(0, prefix.size()) != prefix || text.back() != ']')
            continue;
        unsigned long long inode = 0;
        const std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc())
            inodes.push_back(inode);
    }
    return inodes;
}

std::string arguments_of(pid_t pid, std::size_t limit) {
    std::string text = read_proc_of(pid, "cmdline", limit);
    if (!text.empty())
        return text;
    std::string name = read_proc(proc_path(pid, "comm"), 64);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    if (name.empty())
        name = program_path_of(pid);
    return name.empty() ? name : "(" + name + ")";
}

}  // namespace kesh_e2e
