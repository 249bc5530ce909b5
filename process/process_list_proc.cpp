// Every process, as /proc lists them; empty without /proc.
#include "process/process_table.h"

#include "process/proc_files.h"

namespace kesh_e2e {

std::vector<pid_t> all_processes() { return numeric_entries("/proc"); }

std::string program_path_of(pid_t) { return {}; }

}  // namespace kesh_e2e
