/*
 * Builds the access masks for one ABI and then reads the report of what is confined back out of
 * those same masks, so a right added to or dropped from the ruleset shows in the report too.
 */
#include "process/landlock_rules.h"

#include <algorithm>

namespace kesh_e2e::landlock {

Ruleset ruleset_at(int abi) noexcept {
    abi = std::clamp(abi, 1, known_abi);
    Ruleset set;
    std::uint64_t writes = write_file | remove_dir | remove_file | make_char | make_dir | make_reg | make_sock |
                           make_fifo | make_block | make_sym;
    // The steps add up: ABI 5 gets refer, truncate and ioctl_dev, ABI 2 only refer.
    if (abi >= 2) writes |= refer;
    if (abi >= 3) writes |= truncate;
    if (abi >= 5) writes |= ioctl_dev;
    set.attr.handled_access_fs = writes;
    if (abi >= 6) set.attr.scoped = scope_abstract_unix_socket | scope_signal;
    // One 64-bit field is 8 bytes: ABI 3 gives 8, ABI 4 and 5 give 16, ABI 6 and up 24, the first
    // size that reaches scoped.
    set.attr_size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
    set.directory_rights = writes;
    // Only the rights that apply to a file may stand in a rule on a file.
    set.device_rights = writes & (write_file | truncate | ioctl_dev);
    return set;
}

JailReach reach_at(int abi, int kernel_abi) {
    const Ruleset set = ruleset_at(abi);
    const std::uint64_t fs = set.attr.handled_access_fs;
    JailReach reach;
    reach.name = "Landlock";
    reach.kernel_abi = kernel_abi;
    // Clamped as in ruleset_at, so the ABI reported is the one the masks were built for;
    // kernel_abi stays as given.
    reach.abi = std::clamp(abi, 1, known_abi);
    reach.writes = (fs & write_file) != 0;
    reach.links = (fs & refer) != 0;
    reach.truncation = (fs & truncate) != 0;
    reach.device_ioctl = (fs & ioctl_dev) != 0;
    reach.tracing = true;  // every ABI refuses ptrace across a domain's edge
    reach.signals = (set.attr.scoped & scope_signal) != 0;
    reach.abstract_sockets = (set.attr.scoped & scope_abstract_unix_socket) != 0;
    return reach;
}

}  // namespace kesh_e2e::landlock
