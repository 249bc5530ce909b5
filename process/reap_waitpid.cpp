// POSIX reaps without the child's resource usage: its peak stays 0.
#include "process/spawn_port.h"

#include <sys/wait.h>

#include "base/eintr.h"

namespace kesh_e2e {

pid_t reap_with_usage(pid_t pid, int& status, ::rusage&) noexcept {
    return retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
}

long peak_memory_kib(const ::rusage&) noexcept { return 0; }

}  // namespace kesh_e2e
