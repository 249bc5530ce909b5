// Taking in orphans on FreeBSD: procctl's reaper, which lists its
// descendants and marks its direct children among them; every process as
// /proc lists them.
#include "process/process_table.h"

#include <sys/procctl.h>
#include <unistd.h>

namespace kesh_e2e {

bool become_reaper() noexcept { return ::procctl(P_PID, ::getpid(), PROC_REAP_ACQUIRE, nullptr) == 0; }

std::vector<pid_t> children_of_this_process(bool) {
    std::vector<pid_t> pids;
    procctl_reaper_status status{};
    if (::procctl(P_PID, ::getpid(), PROC_REAP_STATUS, &status) != 0 || status.rs_descendants == 0)
        return pids;
    std::vector<procctl_reaper_pidinfo> info(status.rs_descendants + 16);
    procctl_reaper_pids request{};
    request.rp_count = static_cast<unsigned>(info.size());
    request.rp_pids = info.data();
    if (::procctl(P_PID, ::getpid(), PROC_REAP_GETPIDS, &request) != 0)
        return pids;
    for (const procctl_reaper_pidinfo& entry : info)
        if ((entry.pi_flags & REAPER_PIDINFO_VALID) != 0 && (entry.pi_flags & REAPER_PIDINFO_CHILD) != 0)
            pids.push_back(entry.pi_pid);
    return pids;
}

bool refuse_inspection() noexcept { return false; }

// Every process, as /proc lists them; empty without /proc.
std::vector<pid_t> all_processes() { return numeric_entries("/proc"); }

std::string program_path_of(pid_t) { return {}; }

}  // namespace kesh_e2e
