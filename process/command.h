// A process to start, and the environment it gets.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kesh_e2e {

// Variables set over the inherited environment, in order.
using EnvSettings = std::vector<std::pair<std::string, std::string>>;

// A process to start: built first, started by ChildProcess::spawn or run_command.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is the program path
    EnvSettings env;                // set over the inherited environment, in order

    Command& arg(std::string value);
    // Sets a variable; a later setting of the same key replaces the earlier one.
    Command& set_env(std::string key, std::string value);
};

// The environment of a child: the parent's entries in their order, each key
// that `settings` names replaced in place (at its first occurrence; later
// copies in the parent are dropped), keys new to the parent appended in the
// order of `settings`. A key set twice in `settings` takes the later value.
// No key that `settings` names appears twice; other entries pass unchanged.
// `parent` may be null (an empty environment).
std::vector<std::string> build_environment(const char* const* parent, const EnvSettings& settings);

}  // namespace kesh_e2e
