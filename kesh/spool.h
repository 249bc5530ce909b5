// A perch's spool database: the SQLite file that holds the messages waiting
// for the perch's agent, one row per message in the table `messages`. Every
// statement takes outside values through bound parameters only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kesh {

namespace fs = std::filesystem;

inline constexpr char create_messages_sql[] =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// One message as the agent receives it.
struct Message {
    std::string from;
    std::string body;
};

// How many syncs a commit makes, in the rollback journal that the spool keeps
// beside it. Every commit syncs the journal before the database changes, the
// directory so that the journal is found after a power failure (on POSIX;
// Windows syncs no directory, its file systems journal their own metadata),
// and the database before the journal goes: the spool is never left damaged.
// SQLite makes each sync: fsync on POSIX, FlushFileBuffers on Windows.
enum class Durability {
    // deliver: also the journal's header after its content, SQLite's full
    // care, which guards against an append that a power failure tears on file
    // systems that do not keep appends in order. A message that was accepted
    // must not be lost: four syncs.
    every_write,
    // hook-check: the three above. What a lost commit could undo is a
    // "delivered" mark, and its message is then handed over again, never
    // lost; file systems that keep appends in order (ext4, xfs, btrfs in
    // their default modes) lose nothing either.
    commit_points,
};

// Sole owner of one connection to a spool database. Every error becomes a
// Failure that names the file.
class Spool {
public:
    // Opens the file read-write with a busy timeout of 5 s; with `create`, a
    // missing file is created, otherwise it is an error.
    static Spool open(const fs::path& file, bool create, Durability durability);

    Spool(Spool&& other) noexcept;
    Spool& operator=(Spool&&) = delete;
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool();

    // Adds an undelivered message with ttl_seconds 0.
    void add(std::string_view from, std::string_view body, std::int64_t created_at);

    // Returns the undelivered messages, oldest first, and marks them
    // delivered. Call inside a Transaction: its write lock makes the marking
    // cover exactly the rows returned, and nothing is final before commit.
    std::vector<Message> take_pending();

private:
    friend class Transaction;
    Spool(sqlite3* db, fs::path file) noexcept : db_(db), file_(std::move(file)) {}
    void execute(const char* sql, std::string_view doing);
    [[noreturn]] void fail(std::string_view doing) const;

    sqlite3* db_;
    fs::path file_;
};

// One write transaction on a spool. BEGIN EXCLUSIVE takes the database's
// write lock at once (waiting up to the busy timeout), so two kesh processes
// never interleave their reads and writes, and the commit never has to wait
// for a lock: hook-check commits after writing its output, and a commit that
// failed for a busy lock would hand the messages over twice. Creates the
// messages table if it is missing. Rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Spool& spool);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();
    // Undoes everything since the start; errors are ignored (SQLite may have
    // ended the transaction already).
    void rollback() noexcept;

private:
    Spool& spool_;
    bool open_ = true;
};

}  // namespace kesh
