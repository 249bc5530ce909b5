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
#include <system_error>
#include <thread>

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

// Allows `rights` beneath `path`. A path that cannot be opened is left out:
// the run may then write less, never more.
int allow(int ruleset, const std::string& path, int flags, std::uint64_t rights) noexcept {
    const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
    if (!fd)
        return 0;
    const PathBeneath rule{rights, fd.get()};
    return ::syscall(add_rule_call, ruleset, rule_path_beneath, &rule, 0) == 0 ? 0 : errno;
}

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
    JailedStart outcome;
    const JailReach& kernel = jail_reach();
    if (!kernel.confines()) {
        outcome.jail_error = ENOSYS;
        return outcome;
    }
    const landlock::Ruleset set = landlock::ruleset_at(std::min(kernel.abi, rules.abi_cap));
    const UniqueFd ruleset(static_cast<int>(::syscall(create_ruleset_call, &set.attr, set.attr_size, 0)));
    if (!ruleset) {
        outcome.jail_error = errno;
        return outcome;
    }
    try {
        for (const std::filesystem::path& directory : rules.writable)
            if (const int e = allow(ruleset.get(), directory.string(), O_DIRECTORY | O_NOFOLLOW, set.directory_rights))
                return {e, 0};
        for (const std::string& device : jail_devices())
            if (const int e = allow(ruleset.get(), device, 0, set.device_rights))
                return {e, 0};
        // no_new_privs and the domain are the thread's own: the child inherits
        // both, and the thread ends with the start.
        std::thread confined([&] {
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(restrict_self_call, ruleset.get(), 0) != 0) {
                outcome.jail_error = errno;
                return;
            }
            outcome.result = start();
        });
        confined.join();
    } catch (const std::system_error& e) {
        outcome.jail_error = e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (...) {
        outcome.jail_error = ENOMEM;
    }
    return outcome;
}

}  // namespace kesh_e2e
