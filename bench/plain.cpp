/*
 * Lays out the homes of the suite's cases and runs a program in them with plain POSIX and SQLite
 * calls; a failed step throws std::runtime_error. tool_environment and payload build what
 * run_plain takes as `env` and `input`. run_plain starts the child, then feeds its input and
 * collects both outputs in one poll loop, and reaps it once all three pipes are closed. Threads
 * that call run_plain share a lock around making the pipes and spawning.
 */
#include "bench/plain.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

// The texts the suite writes, so that the tool finds the same files.
#include "fixtures/inbox.h"
#include "fixtures/spool_db.h"

extern char** environ;

namespace kesh_e2e::bench {
namespace {

// Takes the reason from errno, which is why run_plain stores the error number that posix_spawn
// returns there first.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// A child that inherited another run's write end would keep that pipe open, and that run would
// wait for end of file until the wrong child ended.
std::mutex start_lock;

bool make_pipe(int fds[2]) {
    return ::pipe(fds) == 0 && ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

// An existing path counts as success. The parent must exist, since mkdir makes one level only.
void make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        fail("cannot create " + path);
}

// The same record as the suite's agent_record_text.
std::string agent_record(const char* agent, const char* session) {
    // The pid is the calling process's own. Both names go in without JSON escaping, so they must
    // hold no quote or backslash.
    return std::string(R"({"kesh_id":")") + agent + R"(","started":"12:00:00 PDT","mode":"listen","pid":)" +
           std::to_string(::getpid()) + R"(,"session_id":")" + session + R"(","state":"listener"})";
}

void seed_pending_message(const std::string& perch) {
    sqlite3* db = nullptr;
    const std::string path = perch + "/spool.db";
    sqlite3_stmt* insert = nullptr;
    const std::string create(create_messages_sql);
    const std::string sql(insert_message_sql);
    const bool done =
        sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY", nullptr, nullptr, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(insert, 1, "friend", -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_text(insert, 2, "Hello from integration test", -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_int(insert, 3, 0) == SQLITE_OK && sqlite3_bind_int(insert, 4, 0) == SQLITE_OK &&
        sqlite3_step(insert) == SQLITE_DONE;
    // Finalized first, because sqlite3_close refuses a connection with an open statement; the
    // message is copied before the close, since the connection owns it.
    sqlite3_finalize(insert);
    const std::string error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    if (!done)
        throw std::runtime_error("cannot seed " + path + ": " + error);
    // Written last, so the marker appears only once the message is in the spool.
    write_text(perch + "/.has-messages", "");
}

}  // namespace

// The position matters: lay_out_case seeds by index (1 a pending message, 2 the idle marker, 4 an
// inbox message), so reordering would seed the wrong agents.
const CaseHome case_homes[7] = {
    {"empty-agent", "test-session-empty-001"},         {"msg-agent", "test-session-msg-002"},
    {"idle-agent", "test-session-idle-003"},           {"idle-set-agent", "test-session-idle-004"},
    {"idle-drain-agent", "test-session-idle-drain-005"}, {"cache-agent", "test-session-cache-006"},
    {"chain-agent", "test-session-chain-007"},
};

// Replaces an existing file's content; mode 0600 applies only to a file created here. A short
// write counts as a failure.
void write_text(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot create " + path);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written)
        fail("cannot write " + path);
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

void remove_tree_plain(const std::string& path) {
    const auto remove_one = [](const char* name, const struct stat*, int, FTW*) { return ::remove(name); };
    // FTW_DEPTH visits a directory after its contents, when remove can succeed; FTW_PHYS removes a
    // link itself instead of following it. A missing path fails too.
    if (::nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0)
        fail("cannot remove " + path);
}

// `home` must already exist, and `index` must be 0 to 6, as it is not checked.
void lay_out_case(const std::string& home, std::size_t index, const std::string& tool) {
    make_directory(home + "/.claude");
    write_text(home + "/.claude/settings.json",
               R"({"env":{"KESH":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
    write_text(home + "/.claude/LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
    const std::string perch = home + "/.qen/keshery/" + case_homes[index].agent;
    for (const std::string& dir : {home + "/.qen", home + "/.qen/keshery", perch, perch + "/inbox"})
        make_directory(dir);
    write_text(perch + "/info.json", agent_record(case_homes[index].agent, case_homes[index].session));
    write_text(perch + "/ready", "");
    switch (index) {
    case 1: seed_pending_message(perch); break;
    case 2: write_text(perch + "/.idle-ready", ""); break;
    case 4: {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // 5 s and 7 ns give 5000000007.
        const auto nanoseconds = static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ull +
                                 static_cast<unsigned long long>(now.tv_nsec);
        write_text(perch + "/inbox/" + std::to_string(nanoseconds) + "-99999.msg", inbox_message_content);
        break;
    }
    default: break;
    }
}

// Without a session the variable is not set here, so an inherited value would pass through
// run_plain.
std::vector<std::string> tool_environment(const std::string& home, std::string_view session) {
    std::vector<std::string> env = {"HOME=" + home, "USERPROFILE=" + home, "QEN_HOME=" + home + "/.qen"};
    if (!session.empty())
        env.push_back("KESH_SESSION_ID=" + std::string(session));
    return env;
}

std::string payload(std::string_view session, bool idle) {
    // Session s1 gives {"session_id":"s1"}, or {"session_id":"s1","hook_event_name":"Stop"} when
    // idle.
    return R"({"session_id":")" + std::string(session) + (idle ? R"(","hook_event_name":"Stop"})" : R"("})");
}

PlainRun run_plain(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, std::string_view input) {
    // The inherited environment with `env` over it.
    std::vector<std::string> entries = env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        // Names are compared with their "=", so HOME=/a replaces HOME=/b but leaves HOMEPAGE=/b.
        for (const std::string& own : env)
            replaced = replaced || text.substr(0, text.find('=') + 1) == own.substr(0, own.find('=') + 1);
        if (!replaced)
            entries.emplace_back(text);
    }
    // These pointers lead into `entries`, which must not change until the spawn; the closing null
    // marks the array's end.
    std::vector<char*> envp;
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The pipes are made and marked close-on-exec while no other thread
    // starts a child, so none inherits them (pipe2 is not on every system).
    std::unique_lock<std::mutex> starting(start_lock);
    int in[2], out[2], err[2];
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err))
        fail("cannot make pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lack the close-on-exec mark, so the child keeps them while the
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so `program` must be a path.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent must close its copies of the child's ends, or its own write ends would hold off
    // end of file below.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    starting.unlock();
    if (spawned != 0) {
        errno = spawned;
        fail("cannot start " + program);
    }

    PlainRun run;
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    // Non-blocking input lets a big write return short; a blocked one could deadlock with a tool
    // waiting for its output to be read.
    std::size_t written = 0;
    int input_fd = in[1];
    if (input.empty()) {
        ::close(input_fd);
        input_fd = -1;
    }
    int outputs[2] = {out[0], err[0]};
    std::string* texts[2] = {&run.out, &run.err};
    while (input_fd >= 0 || outputs[0] >= 0 || outputs[1] >= 0) {
        // poll skips a negative descriptor and clears its revents, so closed streams keep their
        // slots.
        pollfd fds[3] = {{input_fd, POLLOUT, 0}, {outputs[0], POLLIN, 0}, {outputs[1], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot wait for " + program);
        }
        if (input_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = ::write(input_fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 || written == input.size()) {  // done, or the tool closed its input
                ::close(input_fd);
                input_fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, because end of file may arrive as POLLHUP without POLLIN.
            if (outputs[i] < 0 || fds[i + 1].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::read(outputs[i], buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(outputs[i]);
                outputs[i] = -1;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            fail("cannot wait for " + program);
    // Exit status 3 gives 3; death by a signal gives -1.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace kesh_e2e::bench
