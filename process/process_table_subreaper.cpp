// Taking in orphans on Linux: the child subreaper, whose children /proc lists.
#include "process/process_table.h"

#include <sys/prctl.h>

#include "process/proc_files.h"

namespace kesh_e2e {

bool become_reaper() noexcept { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<pid_t> children_of_this_process(bool every_thread) { return children_in_proc(every_thread); }

bool refuse_inspection() noexcept { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace kesh_e2e
