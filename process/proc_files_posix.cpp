/*
 * Turns /proc files and directories into strings and pid lists. Text goes from read_proc to
 * parse_pids, and directory names go through numeric_entries; both hand their words to pid_of,
 * which decides what counts as a pid. read_proc_of and children_in_proc build on these, going
 * through a task directory when the answer may lie with another thread. Nothing is cached and no
 * error is reported, so an answer is a snapshot in which a refused read looks the same as a
 * missing file.
 */
#include "process/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/eintr.h"
#include "base/unique_fd.h"

namespace kesh_e2e {
namespace {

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
    // With a limit of 5000, a full first read takes 4096 bytes and the next asks for at most 904.
    while (text.size() < limit) {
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
        const std::size_t space = text.find_first_of(" \n");
        if (const auto pid = pid_of(text.substr(0, space)))
            pids.push_back(*pid);
        // npos + 1 wraps to 0, so going on would parse the last word forever.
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
    // The lists are read one after another, so a child that changes threads meanwhile can appear
    // twice; unique drops only neighbours, hence the sort.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

}  // namespace kesh_e2e
