// No reaper (a portable build): orphans go to the system, and the process
// cannot keep others of its user from inspecting it.
#include "process/process_table.h"

namespace kesh_e2e {

bool become_reaper() noexcept { return false; }

std::vector<pid_t> children_of_this_process(bool every_thread) { return children_in_proc(every_thread); }

bool refuse_inspection() noexcept { return false; }

// Every process, as /proc lists them; empty without /proc.
std::vector<pid_t> all_processes() { return numeric_entries("/proc"); }

std::string program_path_of(pid_t) { return {}; }

}  // namespace kesh_e2e
