// Every process, and a program's path, through libproc (macOS).
#include "process/process_table.h"

#include <libproc.h>

namespace kesh_e2e {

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
