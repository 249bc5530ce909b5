#include "session.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "failure.h"
#include "files.h"
#include "perch.h"
#include "system_text.h"

namespace kesh {

namespace {

using nlohmann::json;

// The text of a string member, or empty when `object` is not an object or has
// no such string member.
std::string string_member(const json& object, const std::string& key) {
    if (!object.is_object()) {
        return {};
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A whole file's text; nullopt when it is missing or unreadable.
std::optional<std::string> read_text(const fs::path& path) {
    try {
        return read_file(path);
    } catch (const Failure&) {
        return std::nullopt;
    }
}

std::optional<json> parse_json(const std::string& text) {
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_discarded() ? std::nullopt : std::optional<json>(std::move(value));
}

// Parses a whole file as JSON; nullopt when it is missing, unreadable or malformed.
std::optional<json> read_json(const fs::path& path) {
    const std::optional<std::string> text = read_text(path);
    return text ? parse_json(*text) : std::nullopt;
}

// Finds one member of the cache's top-level object while the cache is read,
// and stops there: a warm lookup runs on every turn of the host, and the
// cache holds an entry for every session there ever was, so it is not built
// into a document.
class CacheEntry : public nlohmann::json_sax<json> {
public:
    explicit CacheEntry(const std::string& key) : key_(key) {}

    bool found() const { return found_; }
    const std::string& agent() const { return agent_; }

    bool key(string_t& name) override {
        wanted_ = depth_ == 1 && name == key_;
        return true;
    }
    bool string(string_t& value) override { return take(&value); }
    bool null() override { return take(nullptr); }
    bool boolean(bool) override { return take(nullptr); }
    bool number_integer(number_integer_t) override { return take(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return take(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return take(nullptr); }
    bool binary(binary_t&) override { return take(nullptr); }
    bool start_object(std::size_t) override { return enter(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Stops the parse at the wanted member's value, whatever it is.
    bool take(const std::string* value) {
        if (!wanted_)
            return true;
        found_ = true;
        if (value != nullptr)
            agent_ = *value;
        return false;
    }
    bool enter() {
        if (wanted_)
            return take(nullptr);
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    const std::string& key_;
    int depth_ = 0;
    bool wanted_ = false;
    bool found_ = false;
    std::string agent_;
};

// The agent the cache names for the session: nullopt when the cache is
// missing or unreadable or has no entry for the session, empty when the
// entry is not a string.
std::optional<std::string> cached_agent(const fs::path& home, const std::string& session_id) {
    const std::optional<std::string> text = read_text(keshery_dir(home) / session_cache_file);
    if (!text) {
        return std::nullopt;
    }
    CacheEntry entry(session_id);
    json::sax_parse(*text, &entry);
    return entry.found() ? std::optional<std::string>(entry.agent()) : std::nullopt;
}

// True when the agent's perch record names the session now. A cache entry is
// only a hint: agents move to other sessions and others take theirs over, and
// handing a hook to the wrong perch would give one agent another's messages.
bool record_names_session(const fs::path& home, const std::string& agent, const std::string& session_id) {
    if (!is_agent_name(agent)) {
        return false;
    }
    const std::optional<json> record = read_json(perch_dir(home, agent) / info_file);
    return record && string_member(*record, "session_id") == session_id;
}

// The first perch, by name, whose record names the session. Records that
// cannot be read or parsed are skipped: they belong to other agents.
std::optional<std::string> scan_perches(const fs::path& home, const std::string& session_id) {
    std::vector<std::string> agents;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(keshery_dir(home), error)) {
        std::string name = path_to_utf8(entry.path().filename());
        if (is_agent_name(name) && entry.is_directory(error)) {
            agents.push_back(std::move(name));
        }
    }
    std::sort(agents.begin(), agents.end());
    for (const std::string& agent : agents) {
        // Most records name another session; only those that could name this
        // one are parsed. A record names it either literally or, if the id
        // needs escaping in JSON, with a backslash somewhere in the text.
        const std::optional<std::string> text = read_text(perch_dir(home, agent) / info_file);
        if (!text || (text->find(session_id) == std::string::npos && text->find('\\') == std::string::npos)) {
            continue;
        }
        const std::optional<json> record = parse_json(*text);
        if (record && string_member(*record, "session_id") == session_id) {
            return agent;
        }
    }
    return std::nullopt;
}

// The cache as an object; an empty one when the file is missing or malformed,
// so that a broken cache is rebuilt rather than blocking lookups.
json read_cache(const fs::path& keshery) {
    json cache = read_json(keshery / session_cache_file).value_or(json::object());
    return cache.is_object() ? cache : json::object();
}

// Adds session -> agent to the cache, keeping its other entries. The lock on
// the keshery directory serialises concurrent writers, so no entry is lost;
// readers take no lock, since the file is replaced at once.
void record_in_cache(const fs::path& home, const std::string& session_id, const std::string& agent) {
    const fs::path keshery = keshery_dir(home);
    const DirectoryLock lock(keshery);
    json cache = read_cache(keshery);
    cache[session_id] = agent;
    replace_file(keshery / session_cache_file, cache.dump(2) + "\n");
}

// Removes the session's entry once no perch names the session. The entry is
// checked again under the writers' lock: a lookup racing this one may have
// recorded an agent that has just taken the session, and that entry stays.
void drop_from_cache(const fs::path& home, const std::string& session_id) {
    const fs::path keshery = keshery_dir(home);
    const DirectoryLock lock(keshery);
    json cache = read_cache(keshery);
    const auto entry = cache.find(session_id);
    if (entry == cache.end() ||
        (entry->is_string() && record_names_session(home, entry->get<std::string>(), session_id))) {
        return;
    }
    cache.erase(entry);
    replace_file(keshery / session_cache_file, cache.dump(2) + "\n");
}

}  // namespace

HookInput read_hook_input(std::string_view command, const std::vector<std::string>& args) {
    const std::string payload = read_standard_input();
    if (!args.empty()) {
        throw Failure(std::string(command) + " takes no arguments, got " + std::to_string(args.size()) +
                      "; fix the hook's command line in the host settings");
    }
    const json parsed = json::parse(payload, nullptr, /*allow_exceptions=*/false);
    HookInput input{.session_id = {}, .event_name = string_member(parsed, "hook_event_name")};
    if (std::string from_env = environment_variable("KESH_SESSION_ID"); !from_env.empty()) {
        input.session_id = std::move(from_env);
        return input;
    }
    if (parsed.is_discarded()) {
        throw Failure("the hook input on standard input is not valid JSON and KESH_SESSION_ID is not set; the host "
                      "must send a JSON object with \"session_id\"");
    }
    input.session_id = string_member(parsed, "session_id");
    if (input.session_id.empty()) {
        throw Failure("no session id: KESH_SESSION_ID is not set and the hook input has no \"session_id\" string; "
                      "run kesh as a hook of the host, or set KESH_SESSION_ID");
    }
    return input;
}

std::string find_agent(const fs::path& home, const std::string& session_id) {
    const std::optional<std::string> cached = cached_agent(home, session_id);
    if (cached && record_names_session(home, *cached, session_id)) {
        return *cached;
    }
    const std::optional<std::string> agent = scan_perches(home, session_id);
    if (!agent) {
        if (cached) {
            try {
                drop_from_cache(home, session_id);
            } catch (const std::exception& error) {
                // The entry fails the check above on every lookup, so leaving
                // it only costs the next lookup a scan.
                report(std::string("could not remove a stale entry from the session cache: ") + error.what());
            }
        }
        throw Failure("no agent has the session " + session_id + ": no perch record in " +
                      path_to_utf8(keshery_dir(home)) + " names it; start the agent's listener, or check QEN_HOME");
    }
    try {
        record_in_cache(home, session_id, *agent);
    } catch (const std::exception& error) {
        // The cache only saves the next lookup a scan; the hook goes on.
        report(std::string("could not update the session cache: ") + error.what());
    }
    return *agent;
}

}  // namespace kesh
