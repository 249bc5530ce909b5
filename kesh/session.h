// How a hook finds its agent. The host tells a hook only its session: in
// KESH_SESSION_ID, else as "session_id" in the JSON payload on standard
// input. The agent is the one whose perch record (info.json) names that
// session. The session cache remembers the last answer for each session, but
// only as a hint that the record confirms.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kesh {

namespace fs = std::filesystem;

struct HookInput {
    std::string session_id;
    std::string event_name;  // the payload's "hook_event_name", or empty
};

// Reads standard input to its end first (the host must never see its write
// fail), then checks that `command` got no arguments, then finds the session
// id. Throws Failure when the session id is missing or the payload that
// should carry it is not JSON.
HookInput read_hook_input(std::string_view command, const std::vector<std::string>& args);

// The name of the agent whose perch record names the session now. Consults
// <tool home>/keshery/.session-cache first (a JSON object mapping session id
// to agent name) and takes its entry only while that agent's info.json still
// has the session as its "session_id". Otherwise scans keshery/*/info.json
// for the session and records the answer in the cache; when no perch names
// the session, drops the session's entry from the cache and throws Failure.
// The warm path reads the cache and one info.json and writes nothing.
std::string find_agent(const fs::path& home, const std::string& session_id);

}  // namespace kesh
