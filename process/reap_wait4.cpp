// Reaping with the child's resource usage (wait4).
#include "process/spawn_port.h"

#include <sys/time.h>
#include <sys/wait.h>

#include "base/eintr.h"
#include "base/platform.h"

namespace kesh_e2e {

pid_t reap_with_usage(pid_t pid, int& status, ::rusage& usage) noexcept {
    return retry_on_eintr([&] { return ::wait4(pid, &status, 0, &usage); });
}

long peak_memory_kib(const ::rusage& usage) noexcept { return usage.ru_maxrss / system_facts.peak_memory_units_per_kib; }

}  // namespace kesh_e2e
