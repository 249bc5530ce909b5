// Homes at fixed paths, laid out like the suite's scratch homes but kept
// after the program ends, so that a timed run finds them ready.
#pragma once

#include <filesystem>

namespace kesh_e2e::bench {

// Creates `home` (and its parents) with the host's .claude/settings.json and
// .claude/LIVE_AGENT_IDS.json, the texts that setup_home writes.
void lay_out_home(const std::filesystem::path& home);

// Removes `path` and everything under it, never following a link out.
// Throws std::runtime_error when something stays.
void remove_if_present(const std::filesystem::path& path);

}  // namespace kesh_e2e::bench
