/*
 * Runs kesh against a throwaway home directory and reads back what it printed, wrote or stored. A
 * ScratchHome makes the directory and removes it again, so it must outlive each run that uses it.
 * The runners turn it into environment changes, add the text for standard input and pass both to
 * run_kesh. SpoolDb opens a message database directly, to prepare rows or count them. File and
 * database errors are thrown as std::runtime_error, so a broken setup is not mistaken for a result
 * of the tool.
 */
#include "harness.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kesh_test {


ScratchHome::ScratchHome() : path_(make_scratch_directory()) {
    fs::create_directories(path_ / ".claude");
    // The empty "hooks" needs object(): a bare {} would be written as null.
    const nlohmann::ordered_json settings = {
        {"env", {{"KESH", kesh_executable()}, {"LIVE", kesh_executable() + " live"}}}, {"hooks", nlohmann::json::object()}};
    write_text(path_ / ".claude" / "settings.json", settings.dump());
}

ScratchHome::~ScratchHome() {
    std::error_code ignored;
    // The error_code overload reports no failure by exception, which must not leave a destructor.
    fs::remove_all(path_, ignored);
}

fs::path ScratchHome::add_perch(const std::string& agent, const std::string& session_id) const {
    const fs::path dir = perch(agent);
    // Also makes the perch directory itself, which the two files below need.
    fs::create_directories(dir / "inbox");
    const nlohmann::ordered_json record = {{"kesh_id", agent},       {"started", "12:00:00 PDT"},
                                           {"mode", "listen"},       {"pid", process_id()},
                                           {"session_id", session_id}, {"state", "listener"}};
    write_text(dir / "info.json", record.dump());
    write_text(dir / "ready", "");
    return dir;
}

std::string utf8(const fs::path& path) {
    // u8string() gives UTF-8 on each system, where string() on Windows would use the local code
    // page. Its char8_t elements have to be copied into a std::string.
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

EnvChanges home_env(const ScratchHome& home, const std::string& session_id) {
    const std::string path = utf8(home.path());
    // An empty session id becomes nullopt, which is distinct from a variable set to an empty
    // value.
    return {{"HOME", path},
            {"USERPROFILE", path},
            {"QEN_HOME", utf8(home.tool_home())},
            {"KESH_SESSION_ID", session_id.empty() ? std::nullopt : std::optional<std::string>(session_id)}};
}

Outcome run_check(const ScratchHome& home, const std::string& session_id) {
    return run_kesh({"hook-check"}, home_env(home, session_id), nlohmann::json{{"session_id", session_id}}.dump());
}

Outcome run_idle(const ScratchHome& home, const std::string& session_id) {
    // ordered_json keeps the members as written; plain json sorts its keys and would put
    // hook_event_name first.
    const nlohmann::ordered_json payload = {{"session_id", session_id}, {"hook_event_name", "Stop"}};
    return run_kesh({"hook-idle"}, home_env(home, session_id), payload.dump());
}

Outcome run_deliver(const ScratchHome& home, const std::string& agent, const std::string& sender,
                const std::string& body) {
    // The tool gets one line break more than the caller gave: "hi" arrives as three bytes.
    return run_kesh({"deliver", agent, sender}, home_env(home), body + "\n");
}

SpoolDb::SpoolDb(const fs::path& file) {
    if (sqlite3_open_v2(utf8(file).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // SQLite can hand out a connection even when opening fails. The message belongs to it, so
        // it is copied before the close, and the close is needed here because a constructor that
        // throws gets no destructor call.
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        throw std::runtime_error("cannot open " + utf8(file) + ": " + message);
    }
    // Waits up to five seconds for another connection's lock before giving up with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
}

SpoolDb::~SpoolDb() { sqlite3_close_v2(db_); }

void SpoolDb::execute(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
    }
}

void SpoolDb::create_table() {
    // A table that already exists is left as it is. insert() relies on the default of 0 for
    // delivered.
    execute("CREATE TABLE IF NOT EXISTS messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0\n"
            "        )");
}

void SpoolDb::insert(std::string_view from, std::string_view body) {
    sqlite3_stmt* statement = nullptr;
    const char* sql = "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, 0, 0)";
    // Captures by reference because the statement is filled in only by the prepare below. The
    // length is passed along, as a string_view need not end in a null byte.
    const auto bind = [&](int index, std::string_view text) {
        return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    };
    const bool done = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
                      bind(1, from) == SQLITE_OK && bind(2, body) == SQLITE_OK && sqlite3_step(statement) == SQLITE_DONE;
    // Runs on failure too; a null statement is accepted.
    sqlite3_finalize(statement);
    if (!done) {
        throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(db_));
    }
}

std::int64_t SpoolDb::count(int delivered) {
    sqlite3_stmt* statement = nullptr;
    const char* sql = "SELECT COUNT(*) FROM messages WHERE delivered = ?1";
    const bool done = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
                      sqlite3_bind_int(statement, 1, delivered) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW;
    // Read before finalize, which ends the row. The -1 never reaches a caller, as the throw below
    // comes first.
    const std::int64_t result = done ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    if (!done) {
        throw std::runtime_error(std::string("count: ") + sqlite3_errmsg(db_));
    }
    return result;
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read " + utf8(path));
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing here brings out write errors that the destructor would swallow; a failed open is
    // caught as well.
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + utf8(path));
    }
}

std::vector<std::string> list_tree(const fs::path& root) {
    std::vector<std::string> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(utf8(fs::relative(entry.path(), root)));
    }
    // Directory iteration has no fixed order, so sorting makes lists comparable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool is_one_line_error(const std::string& err) {
    // One break in all, and at the end: "kesh: a\nkesh: b\n" has two and fails.
    return err.starts_with("kesh: ") && err.ends_with('\n') && std::count(err.begin(), err.end(), '\n') == 1;
}

std::string additional_context(const std::string& hook_stdout) {
    // Empty or malformed output throws, as does a missing member below.
    const nlohmann::json output = nlohmann::json::parse(hook_stdout);
    return output.at("hookSpecificOutput").at("additionalContext").get<std::string>();
}

}  // namespace kesh_test
