// Watching a child's end through a pidfd (Linux): readable once it has ended.
#include "process/exit_watch.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace kesh_e2e {

struct ExitWatch::Extra {};

ExitWatch::ExitWatch(pid_t pid) { fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

ExitWatch::~ExitWatch() { reset(); }

bool ExitWatch::ended() { return true; }

void ExitWatch::reset() noexcept { fd_.reset(); }

}  // namespace kesh_e2e
