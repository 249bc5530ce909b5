// The Landlock ruleset of a jailed run at each ABI: which rights are handled
// (and so refused outside the allowed paths) and which scopes apply. The
// constants are the kernel's; they are this project's own because the C
// library's headers lag the kernel (Debian 12's stop at ABI 2). Platform-free,
// so that the jail's reports and their tests can read it without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "process/jail.h"

namespace kesh_e2e::landlock {

inline constexpr std::uint64_t execute = 1ULL << 0;
inline constexpr std::uint64_t write_file = 1ULL << 1;
inline constexpr std::uint64_t read_file = 1ULL << 2;
inline constexpr std::uint64_t read_dir = 1ULL << 3;
inline constexpr std::uint64_t remove_dir = 1ULL << 4;
inline constexpr std::uint64_t remove_file = 1ULL << 5;
inline constexpr std::uint64_t make_char = 1ULL << 6;
inline constexpr std::uint64_t make_dir = 1ULL << 7;
inline constexpr std::uint64_t make_reg = 1ULL << 8;
inline constexpr std::uint64_t make_sock = 1ULL << 9;
inline constexpr std::uint64_t make_fifo = 1ULL << 10;
inline constexpr std::uint64_t make_block = 1ULL << 11;
inline constexpr std::uint64_t make_sym = 1ULL << 12;
inline constexpr std::uint64_t refer = 1ULL << 13;       // ABI 2
inline constexpr std::uint64_t truncate = 1ULL << 14;    // ABI 3
inline constexpr std::uint64_t ioctl_dev = 1ULL << 15;   // ABI 5
inline constexpr std::uint64_t scope_abstract_unix_socket = 1ULL << 0;  // ABI 6
inline constexpr std::uint64_t scope_signal = 1ULL << 1;                // ABI 6

// The newest ABI whose rights this build knows; a newer kernel is used at it.
inline constexpr int known_abi = 7;

// landlock_ruleset_attr: handled_access_fs (ABI 1), handled_access_net
// (ABI 4), scoped (ABI 6). A kernel refuses a larger structure than it
// knows unless the extra fields are zero; the size given is the ABI's.
struct RulesetAttr {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

struct Ruleset {
    RulesetAttr attr;
    std::size_t attr_size = 0;        // bytes of attr the ABI reads
    std::uint64_t directory_rights = 0;  // allowed beneath each writable directory
    std::uint64_t device_rights = 0;     // allowed on each writable device
};

// The ruleset of a jailed run at `abi` (1 and up; above known_abi, known_abi's).
// Every write right the ABI has is handled; reading and executing are not,
// so they stay allowed everywhere. The network is not handled.
Ruleset ruleset_at(int abi) noexcept;

// What that ruleset confines, derived from its masks; `kernel_abi` is what
// the kernel reported.
JailReach reach_at(int abi, int kernel_abi);

}  // namespace kesh_e2e::landlock
