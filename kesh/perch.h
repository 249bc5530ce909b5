// Where kesh keeps its data: the tool home, the keshery beside it, one perch
// per agent, and the files a perch holds.
#pragma once

#include <filesystem>
#include <string_view>

namespace kesh {

namespace fs = std::filesystem;

// Files in <tool home>/keshery.
inline constexpr std::string_view session_cache_file = ".session-cache";

// Files in a perch.
inline constexpr std::string_view info_file = "info.json";             // agent record, names the "session_id"
inline constexpr std::string_view spool_file = "spool.db";             // messages waiting for the agent
inline constexpr std::string_view has_messages_file = ".has-messages";  // sentinel: undelivered messages wait
inline constexpr std::string_view idle_ready_file = ".idle-ready";      // sentinel: the agent is idle

// QEN_HOME when set and not empty, else $HOME/.qen; on Windows, without
// HOME, %USERPROFILE%\.qen. Throws Failure when none of them is set.
fs::path tool_home();

// <tool home>/keshery: one perch per agent, and the session cache.
fs::path keshery_dir(const fs::path& home);

// An agent name must be one plain path component, so that its perch is a
// direct child of the keshery: not empty, not "." or "..", no "/" and no NUL
// (on Windows no backslash and no ":" either).
bool is_agent_name(std::string_view name);

// <tool home>/keshery/<agent>. The caller has checked the name with is_agent_name.
fs::path perch_dir(const fs::path& home, std::string_view agent);

}  // namespace kesh
