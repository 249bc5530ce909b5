// The jail port: what a tool run is confined to, and how it is started
// confined. The suite itself is never confined: only the process that a
// start makes, and what that process starts in turn.
//
// Linux confines with Landlock, its ABI asked of the running kernel
// (jail_landlock.cpp); where the build has none, and on macOS and Windows
// for now, the port says so (jail_none.cpp, with the reason of each system).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process/command.h"

namespace kesh_e2e {

// What the jail of this system confines, as every report names it.
struct JailReach {
    std::string name = "none";  // "Landlock", or "none"
    int kernel_abi = 0;         // the ABI the kernel reports; 0 without Landlock
    int abi = 0;                // the ABI whose rights are used: the kernel's, capped at what the build knows
    bool writes = false;        // creating, writing, removing, renaming and linking outside
    bool links = false;         // renaming and linking between directories inside (refused everywhere below ABI 2)
    bool truncation = false;    // truncating files outside
    bool device_ioctl = false;  // ioctl on devices outside the few allowed
    bool tracing = false;       // ptrace and /proc/<pid> access to processes outside the jail
    bool signals = false;       // signals to processes outside the jail
    bool abstract_sockets = false;  // abstract UNIX sockets of processes outside the jail
    std::string why_none;       // without a jail: why, in a phrase

    bool confines() const noexcept { return writes; }
};

// What the jail confines here, asked of the system once.
const JailReach& jail_reach();

// The same asked now, with the ABI used capped at `abi_cap`.
JailReach probe_jail(int abi_cap);

// The jail this build can use, for --version: "Landlock (Linux 5.13 and
// later; the ABI is asked of the running kernel)" or "none (...)".
std::string_view jail_kind() noexcept;

// The devices a jailed run may write besides its directories.
std::vector<std::string> jail_devices();

// What `reach` confines and what it leaves open, one phrase each, in the
// order the reports give them; the second list always ends with what no
// ABI confines.
std::vector<std::string> confined_by(const JailReach& reach);
std::vector<std::string> left_open_by(const JailReach& reach);

// How a jailed start went: the jail's own error (0 when it was applied),
// else what `start` returned.
struct JailedStart {
    int jail_error = 0;
    int result = 0;
};

// Where the build has no jail: why, in a phrase.
std::string_view jail_missing_reason() noexcept;

// Runs `start`, which must do nothing but start the child, on a short-lived
// thread that first confines itself by `rules`: the child inherits the jail,
// this thread and the rest of the process stay free. Where the system has
// no jail, jail_error is ENOSYS and `start` is not called.
JailedStart start_jailed(const JailRules& rules, const std::function<int()>& start) noexcept;

}  // namespace kesh_e2e
