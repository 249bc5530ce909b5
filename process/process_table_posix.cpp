// What every system tells alike, through /proc where it has it and POSIX
// where it has not. What differs lives beside, in process_table_<facility>.cpp
// (taking in orphans and listing every process).
#include "process/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/eintr.h"
#include "base/unique_fd.h"

namespace kesh_e2e {
namespace {

// Gives the positive number a word starts with, or nothing: "17" gives 17, while "self", "..", "0"
// and a number too large for pid_t are refused. This lets numeric_entries pass over the other
// names in a directory.
std::optional<pid_t> pid_of(std::string_view word) {
    pid_t pid = 0;
    if (word.empty() || std::from_chars(word.data(), word.data() + word.size(), pid).ec != std::errc() || pid <= 0)
        return std::nullopt;
    return pid;
}

}  // namespace

std::string read_proc(const std::string& path, std::size_t limit) {
    std::string text;
    const UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd)
        return text;
    char buffer[4096];
    while (text.size() < limit) {
        // A read may bring less than asked for, so only the end of the file or an error ends the
        // loop early; either way the text so far is kept.
        const ssize_t n =
            retry_on_eintr([&] { return ::read(fd.get(), buffer, std::min(sizeof buffer, limit - text.size())); });
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string proc_path(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

std::vector<pid_t> parse_pids(std::string_view text) {
    std::vector<pid_t> pids;
    while (!text.empty()) {
        // "12 34\n" gives "12", then "34"; two separators in a row give an empty word, which
        // pid_of refuses.
        const std::size_t space = text.find_first_of(" \n");
        if (const auto pid = pid_of(text.substr(0, space)))
            pids.push_back(*pid);
        if (space == std::string_view::npos)
            break;
        text.remove_prefix(space + 1);
    }
    return pids;
}

std::vector<pid_t> numeric_entries(const std::string& directory) {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return pids;
    while (const dirent* entry = ::readdir(dir))
        if (const auto pid = pid_of(entry->d_name))
            pids.push_back(*pid);
    ::closedir(dir);
    return pids;
}

std::string read_proc_of(pid_t pid, const char* file, std::size_t limit) {
    std::string text = read_proc(proc_path(pid, file), limit);
    if (!text.empty())
        return text;
    for (pid_t thread : numeric_entries(proc_path(pid, "task"))) {
        // The main thread's id is the pid, and its entry was just found empty.
        if (thread == pid)
            continue;
        text = read_proc(proc_path(pid, "task") + "/" + std::to_string(thread) + "/" + file, limit);
        if (!text.empty())
            break;
    }
    return text;
}

std::vector<pid_t> children_in_proc(bool every_thread) {
    const std::string task = "/proc/" + std::to_string(::getpid()) + "/task";
    if (!every_thread)
        return parse_pids(read_proc(task + "/" + std::to_string(::getpid()) + "/children", std::size_t{1} << 20));
    std::vector<pid_t> pids;
    for (pid_t thread : numeric_entries(task))
        for (pid_t pid : parse_pids(read_proc(task + "/" + std::to_string(thread) + "/children", std::size_t{1} << 20)))
            pids.push_back(pid);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}


std::optional<ProcessFacts> facts_of(pid_t pid) {
    ProcessFacts facts;
    const std::string text = read_proc(proc_path(pid, "stat"), 4096);
    if (!text.empty()) {
        // "pid (name) state ppid pgrp session ...": the name may hold
        // anything, parentheses included.
        const std::size_t name_end = text.rfind(')');
        // At least the state letter must follow the name, so that rest[0] below exists.
        if (name_end == std::string::npos || name_end + 2 >= text.size())
            return std::nullopt;
        // In "42 (sh) S 1 42 40" the last ')' is at 6, so rest starts at 8 with "S 1 42 40", and
        // the loop below leads to group 42 and session 40.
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
            // from_chars does not skip spaces, so the one before the next field must go here.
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
    // Each call gives -1 on failure. On this path zombie stays false, as neither call tells it.
    if (facts.group < 0 || facts.session < 0)
        return std::nullopt;
    return facts;
}

// Text that reaches the limit may end inside an entry, without its NUL.
std::string environment_of(pid_t pid, std::size_t limit) { return read_proc_of(pid, "environ", limit); }

// Knows a pipe by its link text in the fd directory, such as "pipe:[812]". A pipe held through two
// descriptors can be listed twice; descriptors of other kinds are passed over but count towards
// the limit.
std::vector<unsigned long long> pipes_held_by(pid_t pid, std::size_t limit) {
    std::vector<unsigned long long> inodes;
    std::string fd_dir = proc_path(pid, "fd");
    std::vector<pid_t> fds = numeric_entries(fd_dir);
    // A main thread that has ended shows no descriptors; the others hold them.
    for (pid_t thread : fds.empty() ? numeric_entries(proc_path(pid, "task")) : std::vector<pid_t>{}) {
        if (thread == pid)
            continue;
        // fd_dir must follow the thread, as the links below are read from the directory that gave
        // the numbers.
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
        // readlink adds no NUL and cuts a long target, so n gives the length. A pipe's text needs
        // at most 27 bytes (6, then 20 digits, then 1), so only other targets are cut.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string_view text(target, static_cast<std::size_t>(n));
        constexpr std::string_view prefix = "pipe:[";
        if (text.substr(0, prefix.size()) != prefix || text.back() != ']')
            continue;
        unsigned long long inode = 0;
        // The tests above leave at least 7 characters, so the length cannot wrap: "pipe:[812]" has
        // 10, and 10 - 6 - 1 leaves the 3 digits.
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
    // A zombie or a kernel thread has an empty cmdline but still a name.
    std::string name = read_proc(proc_path(pid, "comm"), 64);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    if (name.empty())
        name = program_path_of(pid);
    // Parentheses tell a bare name or path from real arguments, as in "(sh)".
    return name.empty() ? name : "(" + name + ")";
}

}  // namespace kesh_e2e
