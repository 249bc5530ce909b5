// A big keshery for timing one agent's hook-check: many perches, each with a
// spool of pending messages, and the reset that a timed run needs before it.
//
//   kesh_bench_keshery --prepare DIR PERCHES MESSAGES
//       lays out the home DIR/home with perches agent-0000 ... (sessions
//       session-0000 ...), each with MESSAGES pending messages in its spool,
//       and keeps in DIR/full-session-cache a session cache that names every
//       perch, as it stands once each agent's hook has run once
//   kesh_bench_keshery --reset DIR AGENT --warm|--cold [--drained]
//       marks AGENT's messages pending again and puts .has-messages back
//       (with --drained: marks them delivered and removes .has-messages, the
//       state of most turns); --warm installs the full session cache, --cold
//       removes the cache, so that hook-check has to scan every perch's record
#include <sqlite3.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_home.h"
#include "bench/bench_main.h"
#include "fixtures/files.h"
#include "fixtures/home_layout.h"
#include "fixtures/spool_db.h"

namespace fs = std::filesystem;
using namespace kesh_e2e;

namespace {

// "<prefix>0042": four digits at least, so that names sort as numbers do.
std::string numbered(std::string_view prefix, std::size_t n) {
    std::string digits = std::to_string(n);
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    std::string name(prefix);
    name += digits;
    return name;
}

// The keshery of the home that --prepare lays out in `dir`.
fs::path keshery_of(const fs::path& dir) { return dir / "home" / ".qen" / "keshery"; }

// Runs `sql`; throws std::runtime_error with SQLite's message when it fails.
void execute(SqliteConnection& db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db.handle(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = std::string(sql) + ": " + (message != nullptr ? message : "failed");
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

int prepare(const fs::path& dir, std::size_t perches, std::size_t messages) {
    bench::remove_if_present(dir);
    const fs::path home = dir / "home";
    bench::lay_out_home(home);
    nlohmann::json cache = nlohmann::json::object();
    for (std::size_t i = 0; i < perches; ++i) {
        const std::string agent = numbered("agent-", i);
        const std::string session = numbered("session-", i);
        const Path perch = create_perch(home, agent, session);
        SqliteConnection db = SqliteConnection::open(perch.join("spool.db"));
        // Only the laying out goes without syncs; kesh opens the file with its own settings.
        execute(db, "PRAGMA synchronous = OFF");
        execute(db, "BEGIN");
        create_messages_table(db);
        for (std::size_t m = 0; m < messages; ++m)
            insert_message(db, numbered("sender-", m), "Message " + std::to_string(m) + " for " + agent, 0, 0);
        execute(db, "COMMIT");
        if (messages > 0) write_file(perch.join(".has-messages"), "");
        cache[session] = agent;
    }
    // The form in which kesh writes its cache.
    write_file(dir / "full-session-cache", cache.dump(2) + "\n");
    return 0;
}

int reset(const fs::path& dir, std::string_view agent, bool warm, bool drained) {
    const fs::path perch = keshery_of(dir) / agent;
    if (!fs::is_directory(perch)) throw std::runtime_error("no perch at " + perch.string());
    {
        SqliteConnection db = SqliteConnection::open(perch / "spool.db");
        execute(db, drained ? "UPDATE messages SET delivered = 1" : "UPDATE messages SET delivered = 0");
    }
    if (drained)
        fs::remove(perch / ".has-messages");
    else
        write_file(perch / ".has-messages", "");
    const fs::path cache = keshery_of(dir) / ".session-cache";
    if (warm) {
        write_file(cache, read_text(dir / "full-session-cache"));
    } else {
        fs::remove(cache);
    }
    return 0;
}

// A whole decimal number; throws std::invalid_argument for anything else.
std::size_t to_size(std::string_view text) {
    const std::string copy(text);
    if (copy.empty() || copy.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("not a whole number: " + copy);
    return std::stoul(copy);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool prepare_form = args.size() == 4 && args[0] == "--prepare";
    const bool reset_form = (args.size() == 4 || (args.size() == 5 && args[4] == "--drained")) &&
                            args[0] == "--reset" && (args[3] == "--warm" || args[3] == "--cold");
    if (!prepare_form && !reset_form) {
        std::cerr << "usage: kesh_bench_keshery --prepare DIR PERCHES MESSAGES\n"
                     "       kesh_bench_keshery --reset DIR AGENT --warm|--cold [--drained]\n";
        return 2;
    }
    const fs::path dir = fs::absolute(fs::path(args[1]));
    return bench::run_main("kesh_bench_keshery", [&] {
        return prepare_form ? prepare(dir, to_size(args[2]), to_size(args[3]))
                            : reset(dir, args[2], args[3] == "--warm", args.size() == 5);
    });
}
