// What confinement a run has, decided once from --sandbox and what the
// system offers; every report states it the same way.
#pragma once

#include <string>
#include <vector>

#include "process/jail.h"

namespace kesh_e2e {

// --sandbox: jail where the system can (auto), refuse to run without a
// jail that confines writes, tracing and signals (require), or never (off).
enum class SandboxChoice { automatic, require, off };

struct JailState {
    SandboxChoice choice = SandboxChoice::automatic;
    JailReach reach;       // what the system offers
    bool in_force = false;  // every tool run is jailed
    std::vector<std::string> confined;  // what the jail refuses a tool run
    std::vector<std::string> open;      // what it leaves open
    std::string line;                   // both in one line, for the top of a report
};

// "auto", "require" or "off".
const char* sandbox_name(SandboxChoice choice) noexcept;

// The state of a run under `choice` on a system that offers `reach`.
JailState decide_jail(SandboxChoice choice, const JailReach& reach);

// What --sandbox require finds missing in `reach`, in a phrase; empty when
// writes, tracing and signals are all confined.
std::string missing_for_require(const JailReach& reach);

}  // namespace kesh_e2e
