// macOS: no reaper, so orphans go to the system, and the process cannot keep
// others of its user from inspecting it; every process, and a program's
// path, through libproc.
#include "process/process_table.h"

#include <libproc.h>

namespace kesh_e2e {

bool become_reaper() noexcept { return false; }

std::vector<pid_t> children_of_this_process(bool every_thread) { return children_in_proc(every_thread); }

bool refuse_inspection() noexcept { return false; }

std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids(4096);
    const int count = ::proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    pids.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return pids;
}

std::string program_path_of(pid_t pid) {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    return ::proc_pidpath(pid, path, sizeof path) > 0 ? std::string(path) : std::string();
}

}  // namespace kesh_e2e
