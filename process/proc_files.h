// Reading /proc, where the system has it (Linux, and some BSDs): each reader
// gives an empty answer where it is missing or the process is gone.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh_e2e {

// At most `limit` bytes of a small /proc file; empty when there is none.
std::string read_proc(const std::string& path, std::size_t limit);

// "/proc/<pid>/<file>".
std::string proc_path(pid_t pid, const char* file);

// The pids in a list of numbers that spaces or line ends part.
std::vector<pid_t> parse_pids(std::string_view text);

// Numeric entries of a /proc directory; empty where it cannot be read.
std::vector<pid_t> numeric_entries(const std::string& directory);

// A per-process /proc file; when the main thread has ended (its entry then
// shows nothing), through another thread of the process.
std::string read_proc_of(pid_t pid, const char* file, std::size_t limit);

// The children of this process as /proc lists them: of the main thread, or
// of every thread.
std::vector<pid_t> children_in_proc(bool every_thread);

}  // namespace kesh_e2e
