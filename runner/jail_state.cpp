/*
 * Derives a run's JailState from the --sandbox choice and the system's reach: first whether the
 * jail is in force, then the confined and open lists, then the line built from them. decide_jail
 * treats require just like automatic and never refuses; missing_for_require supplies the phrase to
 * refuse with, so a caller has to ask it separately.
 */
#include "runner/jail_state.h"

namespace kesh_e2e {
namespace {

std::string joined(const std::vector<std::string>& phrases) {
    std::string text;
    for (const std::string& phrase : phrases) text += (text.empty() ? "" : ", ") + phrase;
    return text;
}

}  // namespace

const char* sandbox_name(SandboxChoice choice) noexcept {
    switch (choice) {
    case SandboxChoice::automatic: return "auto";
    case SandboxChoice::require: return "require";
    case SandboxChoice::off: break;
    }
    return "off";
}

JailState decide_jail(SandboxChoice choice, const JailReach& reach) {
    JailState state;
    state.choice = choice;
    state.reach = reach;
    state.in_force = choice != SandboxChoice::off && reach.confines();
    // With no jail in force the lists come from a default JailReach, so under off they do not
    // reflect what the system merely offers.
    const JailReach& used = state.in_force ? reach : JailReach{};
    state.confined = confined_by(used);
    state.open = left_open_by(used);
    if (state.in_force) {
        state.line = "jail: " + reach.name + " ABI " + std::to_string(reach.kernel_abi);
        // With a kernel at ABI 7 and a build that stops at 6, the line reads "ABI 7 (used at ABI
        // 6, ...)"; equal numbers add nothing.
        if (reach.abi != reach.kernel_abi)
            state.line += " (used at ABI " + std::to_string(reach.abi) + ", the newest this build knows)";
        state.line += ": each tool run is refused " + joined(state.confined) + "; not confined: " + joined(state.open);
    } else {
        state.line = choice == SandboxChoice::off ? "jail: off (--sandbox off)" : "jail: none (" + reach.why_none + ")";
        state.line += ": tool runs can write anywhere this user can, and cases running at once can reach each "
                      "other's homes";
    }
    return state;
}

std::string missing_for_require(const JailReach& reach) {
    if (!reach.confines())
        return "there is no jail here: " + reach.why_none;
    // Reached only when there is a jail, so the phrase names just its gaps.
    std::vector<std::string> missing;
    if (!reach.tracing) missing.emplace_back("tracing");
    if (!reach.signals) missing.emplace_back("signals (Landlock ABI 6, Linux 6.12)");
    if (missing.empty())
        return {};
    return reach.name + " ABI " + std::to_string(reach.kernel_abi) + " does not confine " + joined(missing);
}

}  // namespace kesh_e2e
