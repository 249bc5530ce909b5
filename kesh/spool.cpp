/*
 * Runs the spool's SQL through SQLite's C API. A caller opens a Spool, starts a Transaction on it,
 * which also makes sure the table exists, then adds or takes messages and commits. Both classes
 * share the Spool's one connection, so the Spool must outlive its Transaction. A failing
 * statement, other than a rollback, ends in fail, which reads the connection's last error, so no
 * other SQLite call may come in between.
 */
#include "spool.h"

#include <sqlite3.h>

#include <memory>
#include <utility>

#include "failure.h"
#include "system_text.h"

namespace kesh {

namespace {

constexpr int busy_timeout_ms = 5000;

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Asks for the text before its size, because the first call may convert the value and the size
// must be that of the result. The explicit size keeps embedded null bytes; an SQL NULL becomes an
// empty string.
std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    return text == nullptr ? std::string() : std::string(text, size);
}

}  // namespace

Spool Spool::open(const fs::path& file, bool create, Durability durability) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path_to_utf8(file).c_str(), &db, flags, nullptr);
    Spool spool(db, file);  // owns the handle even when opening failed
    if (rc != SQLITE_OK) {
        spool.fail("open");
    }
    sqlite3_busy_timeout(db, busy_timeout_ms);
    // SQLite keeps this setting per connection, not in the file, so each open sets it again.
    spool.execute(durability == Durability::every_write ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
                  "set up");
    return spool;
}

// The source is left with a null handle, which sqlite3_close_v2 ignores, so the connection is
// closed once. Don't move a Spool while a Transaction refers to it.
Spool::Spool(Spool&& other) noexcept : db_(std::exchange(other.db_, nullptr)), file_(std::move(other.file_)) {}

Spool::~Spool() { sqlite3_close_v2(db_); }

void Spool::add(std::string_view from, std::string_view body, std::int64_t created_at) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)",
                           -1, &raw, nullptr) != SQLITE_OK) {
        fail("prepare the insert in");
    }
    const Statement insert(raw);
    if (sqlite3_bind_text64(raw, 1, from.data(), from.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK ||
        sqlite3_bind_text64(raw, 2, body.data(), body.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK ||
        sqlite3_bind_int64(raw, 3, created_at) != SQLITE_OK || sqlite3_step(raw) != SQLITE_DONE) {
        fail("add the message to");
    }
}

std::vector<Message> Spool::take_pending() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT from_id, body FROM messages WHERE delivered = 0 ORDER BY id", -1, &raw,
                           nullptr) != SQLITE_OK) {
        fail("read the messages of");
    }
    const Statement select(raw);
    std::vector<Message> messages;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        messages.push_back({column_text(raw, 0), column_text(raw, 1)});
    }
    // The loop also stops on an error. Throwing here keeps rows that were never read from being
    // marked delivered below.
    if (rc != SQLITE_DONE) {
        fail("read the messages of");
    }
    // The transaction's write lock keeps other writers out since the select,
    // so this marks exactly the rows read above.
    execute("UPDATE messages SET delivered = 1 WHERE delivered = 0", "mark the messages delivered in");
    return messages;
}

void Spool::execute(const char* sql, std::string_view doing) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(doing);
    }
}

void Spool::fail(std::string_view doing) const {
    const char* reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to 5, which is
    // SQLITE_BUSY.
    const bool busy = db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY;
    const char* advice = busy ? "another kesh held it for too long; run again"
                              : "if the file is damaged, move it aside (its messages stay in it) and run again";
    throw Failure("cannot " + std::string(doing) + " the spool database " + path_to_utf8(file_) + ": " + reason + "; " +
                  advice);
}

Transaction::Transaction(Spool& spool) : spool_(spool) {
    spool_.execute("BEGIN EXCLUSIVE", "use");
    try {
        spool_.execute(create_messages_sql, "create the messages table in");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the transaction just begun must be
        // ended here.
        rollback();
        throw;
    }
}

Transaction::~Transaction() {
    if (open_) {
        rollback();
    }
}

void Transaction::commit() {
    spool_.execute("COMMIT", "commit to");
    // Reached only when COMMIT succeeded; after a throw open_ stays true and the destructor rolls
    // back.
    open_ = false;
}

void Transaction::rollback() noexcept {
    // Bypasses execute, whose throw would end the program in a noexcept function.
    sqlite3_exec(spool_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    open_ = false;
}

}  // namespace kesh
