// A process to start, and the environment it gets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesh_e2e {

// Variables set over the inherited environment, in order.
using EnvSettings = std::vector<std::pair<std::string, std::string>>;

// What a jailed run may write: beneath these directories, and the few
// devices every program writes (see jail.h). Reading and running stay
// allowed everywhere.
struct JailRules {
    std::vector<std::filesystem::path> writable;
    // The highest Landlock ABI whose rights are used; lower than the kernel's
    // only in tests, which check each level.
    int abi_cap = 1 << 30;
};

// A process to start: built first, started by ChildProcess::spawn or run_command.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is the program path
    EnvSettings env;                // set over the inherited environment, in order
    std::vector<std::string> unset; // removed from the inherited environment, in order
    std::optional<JailRules> jail;  // started confined by the system's jail; unconfined when empty

    Command& arg(std::string value);
    // Sets a variable; a later setting of the same key replaces the earlier
    // one, and a removal of it.
    Command& set_env(std::string key, std::string value);
    // Removes a variable from the child's environment, and any setting of it.
    Command& unset_env(std::string key);
};

// The environment of a child: the parent's entries in their order, each key
// that `settings` names replaced in place (at its first occurrence; later
// copies in the parent are dropped), keys new to the parent appended in the
// order of `settings`. A key set twice in `settings` takes the later value.
// No key that `settings` names appears twice; the keys `removed` names do not
// appear at all; other entries pass unchanged. `parent` may be null (an empty
// environment).
std::vector<std::string> build_environment(const char* const* parent, const EnvSettings& settings,
                                           const std::vector<std::string>& removed = {});

#ifdef _WIN32
// The environment block of a Windows child (for CreateProcessW with
// CREATE_UNICODE_ENVIRONMENT): this process's environment with `settings`
// set over it. Keys compare without regard to case, as Windows compares
// them: a setting replaces every entry of its key whatever their case (the
// setting's spelling is kept), and a key set twice in `settings`, in any
// case, takes the later setting. The entries whose names start with '='
// (the current directory of each drive, "=C:=C:\dir") pass unchanged. The
// entries come sorted by name in case-insensitive ordinal order, as
// CreateProcessW expects, and the block ends in two NULs (even when empty).
// Throws std::invalid_argument when a key is empty or holds '=' or NUL, or
// a key or value holds a NUL or is not valid UTF-8. Every entry of a key in
// `removed`, in any case, is left out.
std::wstring build_environment_block(const EnvSettings& settings, const std::vector<std::string>& removed = {});

// The same over `parent`, a block as GetEnvironmentStringsW returns it
// (entries each ended by a NUL, then one more NUL); null is an empty one.
std::wstring build_environment_block(const wchar_t* parent, const EnvSettings& settings,
                                     const std::vector<std::string>& removed = {});
#endif

}  // namespace kesh_e2e
