// The jail on Linux: Landlock, its ABI asked of the running kernel, the
// system calls made by number since the C library may not wrap them.
#include "process/jail.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <pthread.h>

#include "base/error_text.h"
#include "base/unique_fd.h"
#include "process/landlock_rules.h"

namespace kesh_e2e {
namespace {

// The same numbers on every architecture (the generic system call table).
constexpr long create_ruleset_call = 444;
constexpr long add_rule_call = 445;
constexpr long restrict_self_call = 446;
constexpr unsigned create_ruleset_version = 1U << 0;
constexpr int rule_path_beneath = 1;

struct [[gnu::packed]] PathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

int kernel_abi(int& error) noexcept {
    const long abi = ::syscall(create_ruleset_call, nullptr, 0, create_ruleset_version);
    error = abi < 0 ? errno : 0;
    return abi < 0 ? 0 : static_cast<int>(abi);
}

int add_rule(int ruleset, int fd, std::uint64_t rights) noexcept {
    const PathBeneath rule{rights, fd};
    return ::syscall(add_rule_call, ruleset, rule_path_beneath, &rule, 0) == 0 ? 0 : errno;
}

// The devices, opened once for every run to come (close-on-exec, and kept
// from every child besides).
const std::vector<UniqueFd>& device_handles() {
    static const std::vector<UniqueFd> handles = [] {
        std::vector<UniqueFd> opened;
        for (const std::string& device : jail_devices())
            if (UniqueFd fd(::open(device.c_str(), O_PATH | O_CLOEXEC)); fd)
                opened.push_back(std::move(fd));
        return opened;
    }();
    return handles;
}

// What the confining thread does: it restricts itself, then starts the child.
struct Confinement {
    int ruleset;
    const std::function<int()>* start;
    JailedStart outcome;
};

void* confine_and_start(void* argument) noexcept {
    auto* confinement = static_cast<Confinement*>(argument);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(restrict_self_call, confinement->ruleset, 0) != 0) {
        confinement->outcome.jail_error = errno;
        return nullptr;
    }
    try {
        confinement->outcome.result = (*confinement->start)();
    } catch (...) {
        confinement->outcome.jail_error = ENOMEM;
    }
    return nullptr;
}

// The confining thread's stack: it only prepares and calls posix_spawn.
constexpr std::size_t confining_stack_bytes = 256 * 1024;

}  // namespace

JailReach probe_jail(int abi_cap) {
    int error = 0;
    const int abi = kernel_abi(error);
    if (abi > 0)
        return landlock::reach_at(std::min(abi, abi_cap), abi);
    JailReach none;
    if (error == ENOSYS)
        none.why_none = "this kernel was built without Landlock (Linux 5.13 and later have it)";
    else if (error == EOPNOTSUPP)
        none.why_none = "Landlock is built into this kernel but not enabled: add landlock to the lsm= boot parameter";
    else
        none.why_none = "Landlock's ABI could not be asked of the kernel: " + error_text(error);
    return none;
}

std::string_view jail_kind() noexcept {
    return "Landlock (Linux 5.13 and later; the ABI is asked of the running kernel)";
}

std::vector<std::string> jail_devices() {
    return {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"};
}

JailedStart start_jailed(const JailRules& rules, const std::function<int()>& start) noexcept {
    const JailReach& kernel = jail_reach();
    if (!kernel.confines())
        return {ENOSYS, 0};
    const landlock::Ruleset set = landlock::ruleset_at(std::min(kernel.abi, rules.abi_cap));
    const UniqueFd ruleset(static_cast<int>(::syscall(create_ruleset_call, &set.attr, set.attr_size, 0)));
    if (!ruleset)
        return {errno, 0};
    // A directory that cannot be opened is left out: the run may then write
    // less, never more. A link is not followed.
    for (const std::filesystem::path& directory : rules.writable) {
        const UniqueFd fd(::open(directory.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
        if (fd)
            if (const int e = add_rule(ruleset.get(), fd.get(), set.directory_rights))
                return {e, 0};
    }
    for (const UniqueFd& device : device_handles())
        if (const int e = add_rule(ruleset.get(), device.get(), set.device_rights))
            return {e, 0};
    // no_new_privs and the domain are the thread's own: the child inherits
    // both, and the thread ends with the start.
    Confinement confinement{ruleset.get(), &start, {}};
    pthread_attr_t attributes;
    pthread_t thread;
    int e = ::pthread_attr_init(&attributes);
    if (e == 0) {
        ::pthread_attr_setstacksize(&attributes, confining_stack_bytes);
        e = ::pthread_create(&thread, &attributes, confine_and_start, &confinement);
        ::pthread_attr_destroy(&attributes);
    }
    if (e != 0)
        return {e, 0};
    ::pthread_join(thread, nullptr);
    return confinement.outcome;
}

}  // namespace kesh_e2e
