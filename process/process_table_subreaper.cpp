// Taking in orphans on Linux: the child subreaper, whose children /proc
// lists, as it lists every process.
#include "process/process_table.h"

#include <sys/prctl.h>

namespace kesh_e2e {

bool become_reaper() noexcept { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<pid_t> children_of_this_process(bool every_thread) { return children_in_proc(every_thread); }

bool refuse_inspection() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

// Every process, as /proc lists them; empty without /proc.
std::vector<pid_t> all_processes() { return numeric_entries("/proc"); }

std::string program_path_of(pid_t) { return {}; }

}  // namespace kesh_e2e
