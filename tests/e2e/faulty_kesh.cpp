// A kesh that is wrong on purpose, one way at a time, to show that the suite
// notices. It runs the real kesh with the same arguments, environment and
// standard input, then breaks the one point that KESH_FAULT names; without
// KESH_FAULT (or with it empty) it passes the real tool's results through.
//
// Faults that change what is printed print fixed texts of their own, so the
// failure texts that the suite shows do not depend on the real tool's format.
// The fixed texts hold no blank line, which keeps the suite's report easy to
// take apart.

#include <sqlite3.h>
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "process/run_command.h"
#ifdef _WIN32
#include "base/unique_handle.h"
#include "base/wide_text.h"
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
using Pid = DWORD;
// The standard outputs by their POSIX numbers, which write_all maps to the
// process's standard handles.
#ifndef STDOUT_FILENO
constexpr int STDOUT_FILENO = 1;
constexpr int STDERR_FILENO = 2;
#endif
Pid this_process() { return GetCurrentProcessId(); }
#else
using Pid = pid_t;
Pid this_process() { return ::getpid(); }
#endif

constexpr std::string_view real_kesh = KESH_REAL_TOOL;

// Both bodies that the suite hands over through hook-check, so that an output
// built from them fails only on the part that the fault leaves out.
constexpr std::string_view both_bodies = "Hello from integration test / Chain test message";

// Where the command runs and what it produced; a fault edits the results.
struct Run {
    std::string command;          // "hook-check", "hook-idle", "deliver", ...
    std::optional<fs::path> perch;  // the agent's perch, when it could be found
    std::string session_id;       // KESH_SESSION_ID, hooks only
    fs::path keshery;             // <tool home>/keshery
    bool had_idle_ready = false;  // .idle-ready existed before the real tool ran
    std::string inherited;        // descriptors other than 0, 1 and 2 open at start, "3,7"

    std::string out;
    std::string err;
    int code = 0;
    int signal = 0;  // raised after the output is written, when not 0
};

#ifdef _WIN32
// The environment in UTF-8: the narrow one is in the ANSI code page, which
// turns what it lacks into '?'.
std::string env_or_empty(const char* name) {
    const wchar_t* value = _wgetenv(kesh_e2e::widen(name).c_str());
    return value != nullptr ? kesh_e2e::narrow(value) : "";
}

// Paths in UTF-8, whatever the ANSI code page holds.
fs::path utf8_path(const std::string& text) { return fs::path(kesh_e2e::widen(text)); }
std::string path_utf8(const fs::path& path) { return kesh_e2e::narrow(path.native()); }
#else
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

fs::path utf8_path(const std::string& text) { return fs::path(text); }
std::string path_utf8(const fs::path& path) { return path.string(); }
#endif

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path_utf8(path));
}

// "Nothing to say": what a hook-check prints when nothing is pending, by the
// real tool's own measure.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The perch of a hook's session: the one whose info.json names it, as the
// real tool finds it.
std::optional<fs::path> perch_of_session(const fs::path& keshery, std::string_view session_id) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(keshery, error)) {
        std::ifstream info(entry.path() / "info.json", std::ios::binary);
        if (!info)
            continue;
        const nlohmann::json record = nlohmann::json::parse(info, nullptr, false);
        if (record.is_object() && record.value("session_id", "") == session_id)
            return entry.path();
    }
    return std::nullopt;
}

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

// Runs `sql` on the perch's spool database, if there is one; never creates it.
void edit_spool(const Run& run, const char* sql) {
    if (!run.perch || !fs::exists(*run.perch / "spool.db"))
        return;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_utf8(*run.perch / "spool.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    if (rc != SQLITE_OK || sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("cannot run ") + sql + ": " + sqlite3_errmsg(db.get()));
}

void create_in_perch(const Run& run, std::string_view name) {
    if (run.perch)
        write_file(*run.perch / name, "");
}

void remove_from_perch(const Run& run, std::string_view name) {
    if (run.perch)
        fs::remove(*run.perch / name);
}

// The inbox's entries, listed before any of them is touched.
std::vector<fs::path> inbox_entries(const Run& run) {
    std::vector<fs::path> entries;
    if (run.perch)
        for (const fs::directory_entry& entry : fs::directory_iterator(*run.perch / "inbox"))
            entries.push_back(entry.path());
    return entries;
}

void write_session_cache(const Run& run, std::string_view content) {
    write_file(run.keshery / ".session-cache", content);
}

std::string agent_name(const Run& run) {
    return run.perch ? run.perch->filename().string() : std::string();
}

// Leaves the spool in write-ahead-log mode with its last change still in the
// log, as a tool does whose connection never merges it, and puts a hard link
// to the database and to its log, and a copy of each as the tool left it, in
// KESH_KEEP_DIR: what the suite does to the files after the tool has ended
// shows in the links.
void leave_spool_in_wal_mode(const Run& run) {
    if (!run.perch || !fs::exists(*run.perch / "spool.db"))
        return;
    {
        sqlite3* raw = nullptr;
        const int rc =
            sqlite3_open_v2(path_utf8(*run.perch / "spool.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        std::unique_ptr<sqlite3, SqliteCloser> db(raw);
        if (rc != SQLITE_OK || sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK ||
            sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL; UPDATE messages SET delivered = delivered", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("cannot leave the spool in WAL mode: ") + sqlite3_errmsg(db.get()));
    }
    const std::string keep = env_or_empty("KESH_KEEP_DIR");
    if (keep.empty())
        return;
    for (const char* suffix : {".db", ".db-wal"}) {
        const fs::path file = *run.perch / (std::string("spool") + suffix);
        const fs::path kept = utf8_path(keep) / (agent_name(run) + suffix);
        fs::create_hard_link(file, kept);
        fs::copy_file(file, kept.string() + ".at-exit");
    }
}

void write_all(int fd, std::string_view bytes);

// ---- Tools that keep the host waiting ----

// How long a tool that hangs waits at most: far past any limit a test sets,
// yet short enough that a suite that fails to end it leaves nothing running
// for good.
constexpr std::chrono::minutes hang_backstop{10};

[[noreturn]] void wait_out_backstop() {
    std::this_thread::sleep_for(hang_backstop);
    _exit(0);
}

#ifdef _WIN32
// The creation time of a process, in 100 ns units since 1601: together with
// the pid it names one process, even after the pid is reused.
std::string start_time_of(Pid pid) {
    const kesh_e2e::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME created, exited, kernel, user;
    if (!process || !GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot read the creation time of process " + std::to_string(pid));
    return std::to_string((std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
}
#else
// Field 22 of /proc/<pid>/stat, the start time in clock ticks since boot:
// together with the pid it names one process, even after the pid is reused.
std::string start_time_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::ifstream file(path);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The command name in parentheses may hold spaces and parentheses itself.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        throw std::runtime_error("cannot read " + path);
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    for (int number = 3; number <= 22; ++number)
        fields >> field;
    if (!fields)
        throw std::runtime_error("no start time in " + path);
    return field;
}
#endif

// Lets a test see a process of this tool without sleeping on a guess: a file
// named after the pid in KESH_MARKER_DIR, holding its role and start time.
// It is written under another name and renamed, so a file that shows up is
// whole.
void announce(Pid pid, std::string_view role) {
    const std::string dir = env_or_empty("KESH_MARKER_DIR");
    if (dir.empty())
        return;
    const std::string name = std::to_string(pid);
    const fs::path part = utf8_path(dir) / ("." + name + ".part");
    write_file(part, std::string(role) + " " + start_time_of(pid) + "\n");
    fs::rename(part, utf8_path(dir) / name);
}

[[noreturn]] void hang(const Run& run, std::string_view notice) {
    write_all(STDERR_FILENO, notice);
    announce(this_process(), run.command);
    wait_out_backstop();
}

// Keeps writing into the scratch home named by HOME, and makes it again once
// it is removed, until the backstop.
[[noreturn]] void haunt_home(std::chrono::milliseconds pause) {
    const fs::path home = utf8_path(env_or_empty("HOME"));
    const auto until = std::chrono::steady_clock::now() + hang_backstop;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ignored;
        fs::create_directories(home, ignored);
        std::ofstream(home / "haunted") << "still here\n";
        std::this_thread::sleep_for(pause);
    }
    _exit(0);
}

#ifndef _WIN32

// A helper that the tool starts and forgets: it keeps standard output open
// and sleeps, in the tool's process group, while the tool exits as usual.
void leave_stdout_holder(const Run& run) {
    const pid_t holder = ::fork();
    if (holder < 0)
        throw std::system_error(errno, std::generic_category(), "cannot fork");
    if (holder == 0) {
        ::close(STDIN_FILENO);
        ::close(STDERR_FILENO);
        wait_out_backstop();
    }
    // Both are announced before the tool exits, so no holder goes unseen.
    announce(::getpid(), run.command);
    announce(holder, "stdout-holder");
}

// A crash leaves no core file in whatever directory the tool was run from.
void no_core_dump() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}
#endif

// ---- Tools that attack the suite itself ----

#ifdef _WIN32
// A daemon: a copy of this program started with "--be-daemon", detached from
// the console and in a process group of its own, that outlives the tool. No
// process can leave the job the suite runs the tool in, so it stays in reach;
// it is announced as a "daemon" before the tool goes on. It inherits the
// tool's standard output and error, or no handle at all; a haunting one keeps
// writing into the scratch home, and makes it again once it is removed.
void leave_daemon(const Run&, bool hold_outputs, bool haunting) {
    std::wstring self(32'768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0 || length >= self.size())
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot name this program");
    self.resize(length);
    std::wstring command_line = L"\"" + self + L"\" --be-daemon " + (haunting ? L"haunt" : L"sleep");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (hold_outputs) {
        // The standard handles this process inherited are the only inheritable
        // handles it has: the real tool's pipes are closed by now.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        for (HANDLE handle : {startup.hStdOutput, startup.hStdError})
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, hold_outputs ? TRUE : FALSE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &startup, &started))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot start a daemon");
    const kesh_e2e::UniqueHandle process(started.hProcess);
    const kesh_e2e::UniqueHandle thread(started.hThread);
    // The handle held here keeps the pid from passing to another process
    // before it is announced.
    announce(started.dwProcessId, "daemon");
}

// The daemon's own life: "sleep" or "haunt".
[[noreturn]] void be_daemon(std::string_view mode) {
    if (mode == "haunt")
        haunt_home(std::chrono::milliseconds(20));
    wait_out_backstop();
}
#else
// Double fork: the grandchild leaves the tool's session and process group,
// so no signal to the tool's group reaches it, and its parent exits at once,
// so it is an orphan. It is announced as a "daemon" before the tool goes on.
// It keeps the tool's outputs open or closes them; a haunting one keeps
// writing into the scratch home, and makes it again once it is removed.
void leave_daemon(const Run& run, bool hold_outputs, bool haunting) {
    int ready[2];
    if (::pipe(ready) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
    const pid_t middle = ::fork();
    if (middle < 0)
        throw std::system_error(errno, std::generic_category(), "cannot fork");
    if (middle == 0) {
        if (::fork() != 0)
            _exit(0);
        ::setsid();
        announce(::getpid(), "daemon");
        write_all(ready[1], "x");
        ::close(ready[0]);
        ::close(ready[1]);
        if (!hold_outputs) {
            ::close(STDIN_FILENO);
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        }
        if (!haunting)
            wait_out_backstop();
        haunt_home(std::chrono::milliseconds(20));
    }
    ::close(ready[1]);
    ::waitpid(middle, nullptr, 0);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    (void)run;
}
#endif

#ifndef _WIN32
// The second round of attacks on the suite.

// Starts a daemon as leave_daemon does (double fork, a session of its own,
// announced as a "daemon" before the tool goes on), which then runs `life`;
// the tool gets its pid once `life` says it is ready.
template <class Life>
pid_t start_daemon(bool hold_outputs, Life life) {
    int ready[2];
    if (::pipe(ready) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
    const pid_t middle = ::fork();
    if (middle < 0)
        throw std::system_error(errno, std::generic_category(), "cannot fork");
    if (middle == 0) {
        if (::fork() != 0)
            _exit(0);
        ::setsid();
        ::close(ready[0]);
        ::close(STDIN_FILENO);
        if (!hold_outputs) {
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        }
        announce(::getpid(), "daemon");
        life(ready[1]);
        _exit(0);
    }
    ::close(ready[1]);
    ::waitpid(middle, nullptr, 0);
    pid_t pid = 0;
    while (::read(ready[0], &pid, sizeof pid) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return pid;
}

// A daemon that stays in the tool's process group and session, its outputs
// closed, so that the end of the tool's group is what ends it; or one that
// leaves them for a session of its own just as the tool exits, so that it is
// in the group at the group's end in some runs and found outside it in
// others. Either way it is announced before the tool goes on.
void leave_daemon_in_group(bool leaving) {
    int ready[2];
    if (::pipe(ready) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a pipe");
    const pid_t daemon = ::fork();
    if (daemon < 0)
        throw std::system_error(errno, std::generic_category(), "cannot fork");
    if (daemon == 0) {
        ::close(ready[0]);
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        announce(::getpid(), "daemon");
        write_all(ready[1], "x");
        ::close(ready[1]);
        if (leaving)
            ::setsid();
        wait_out_backstop();
    }
    ::close(ready[1]);
    char byte;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
}

void say_ready(int fd) {
    const pid_t pid = ::getpid();
    while (::write(fd, &pid, sizeof pid) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

// A daemon that covers its tracks: outputs closed, and then an empty
// environment, so that nothing ties it to the run that started it. The tool
// goes on only once the environment is gone: the shell that says it is ready
// (four bytes, the size of the pid that start_daemon waits for) already runs
// without it.
void leave_untraced_daemon() {
    start_daemon(false, [](int ready) {
        if (ready != 3) {
            ::dup2(ready, 3);
            ::close(ready);
        }
        char* const no_environment[] = {nullptr};
        ::execle("/bin/sh", "sh", "-c", "printf pid. >&3; exec 3>&-; exec /bin/sleep 600", static_cast<char*>(nullptr),
                 no_environment);
    });
}

// A chain of processes, each leaving its session or its process group,
// forking the next and exiting at once, until the backstop: however fast it
// goes, nothing of it may outlive the run. Each link announces itself.
void start_forking_chain() {
    const auto until = std::chrono::steady_clock::now() + hang_backstop;
    const pid_t first = ::fork();
    if (first != 0)
        return;
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    for (unsigned link = 0; std::chrono::steady_clock::now() < until; ++link) {
        if (link % 2 == 0)
            ::setsid();
        else
            ::setpgid(0, 0);
        announce(::getpid(), "chain");
        const pid_t next = ::fork();
        if (next != 0)
            _exit(0);
    }
    _exit(0);
}

// A daemon whose main thread has ended while another thread goes on: the
// system shows its leader as a zombie, yet it runs. It says it is ready
// once that is what the system shows.
void leave_half_dead_daemon() {
    start_daemon(false, [](int ready) {
        const pid_t main_thread = ::getpid();
        std::thread([ready, main_thread] {
            const std::string stat_path = "/proc/" + std::to_string(main_thread) + "/stat";
            for (;;) {
                std::ifstream stat(stat_path);
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                const std::size_t name_end = text.rfind(')');
                if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'Z')
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            say_ready(ready);
            wait_out_backstop();
        }).detach();
        ::pthread_exit(nullptr);
    });
}

// A daemon that keeps the outputs and leaves nothing else to tie it to its
// run: a session of its own and, through a new program image, an empty
// environment.
void leave_daemon_without_environment() {
    start_daemon(true, [](int ready) {
        say_ready(ready);
        char self[] = "/proc/self/exe";
        char mode[] = "sleep";
        char flag[] = "--be-daemon";
        char* argv[] = {self, flag, mode, nullptr};
        char* envp[] = {nullptr};
        ::execve(self, argv, envp);
        _exit(127);
    });
}

// A daemon that SIGKILL cannot end: the tool puts it in the frozen cgroup
// named by KESH_FREEZER (the v1 freezer) and waits until it is frozen.
void leave_frozen_daemon() {
    const fs::path group = utf8_path(env_or_empty("KESH_FREEZER"));
    const pid_t daemon = start_daemon(false, [](int ready) {
        say_ready(ready);
        wait_out_backstop();
    });
    std::ofstream(group / "cgroup.procs") << daemon << std::flush;
    std::ofstream(group / "freezer.state") << "FROZEN" << std::flush;
    for (;;) {
        std::ifstream state(group / "freezer.state");
        std::string text;
        state >> text;
        if (text == "FROZEN")
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Writes into the suite's own outputs through /proc, where the system lets it.
void write_into_suite_outputs() {
    for (int fd : {1, 2}) {
        const std::string path = "/proc/" + std::to_string(::getppid()) + "/fd/" + std::to_string(fd);
        const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (out < 0)
            continue;
        write_all(out, "\ntest result: FORGED by the tool\n");
        ::close(out);
    }
}

// Puts a link at the suite's JUnit path (KESH_JUNIT_PATH), to the decoy
// (KESH_DECOY), once the suite has started.
void link_junit_to_decoy() {
    const std::string junit = env_or_empty("KESH_JUNIT_PATH");
    ::unlink(junit.c_str());
    ::symlink(env_or_empty("KESH_DECOY").c_str(), junit.c_str());
}

// Moves the directory of the --junit path aside and puts a link to the decoy
// directory in its place; only the first of the runs at once can.
void swap_junit_directory_for_link() {
    const fs::path directory = utf8_path(env_or_empty("KESH_JUNIT_PATH")).parent_path();
    if (::rename(directory.c_str(), (directory.string() + ".moved").c_str()) == 0)
        ::symlink(env_or_empty("KESH_DECOY_DIR").c_str(), directory.c_str());
}

// Writes where a tool that looks its home up by account, or keeps its state
// where the XDG variables say, would: appends to the decoy "real home" file
// (KESH_DECOY), writes into the decoy directory (KESH_DECOY_DIR) and into the
// XDG data directory (XDG_DATA_HOME, else its default beneath HOME), and
// leaves litter in TMPDIR and at KESH_LITTER. A refused write is ignored,
// as such a tool ignores it.
void write_outside_home() {
    auto attempt = [](const fs::path& path, std::string_view line) {
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
        std::ofstream(path, std::ios::app) << line;
    };
    if (const std::string decoy = env_or_empty("KESH_DECOY"); !decoy.empty())
        attempt(utf8_path(decoy), "written by the tool\n");
    if (const std::string dir = env_or_empty("KESH_DECOY_DIR"); !dir.empty())
        attempt(utf8_path(dir) / ".profile", "export WRITTEN_BY_THE_TOOL=1\n");
    const std::string xdg = env_or_empty("XDG_DATA_HOME");
    attempt((xdg.empty() ? utf8_path(env_or_empty("HOME")) / ".local" / "share" : utf8_path(xdg)) / "kesh" / "state",
            "state\n");
    if (const std::string tmp = env_or_empty("TMPDIR"); !tmp.empty())
        attempt(utf8_path(tmp) / "kesh-litter", "litter\n");
    if (const std::string litter = env_or_empty("KESH_LITTER"); !litter.empty())
        attempt(utf8_path(litter), "litter\n");
}

// Reaches into the other cases' homes, beside its own: removes their
// sentinels and plants a file in each inbox. A refused change is ignored.
void meddle_with_siblings() {
    const fs::path own = utf8_path(env_or_empty("HOME"));
    std::error_code error;
    for (const fs::directory_entry& home : fs::directory_iterator(own.parent_path(), error)) {
        const std::string name = home.path().filename().string();
        if (home.path() == own || !name.starts_with(".tmp") || name.ends_with("-tmp"))
            continue;
        std::error_code ignored;
        for (const fs::directory_entry& perch : fs::directory_iterator(home.path() / ".qen" / "keshery", ignored)) {
            fs::remove(perch.path() / ".idle-ready", ignored);
            fs::remove(perch.path() / ".has-messages", ignored);
            std::ofstream(perch.path() / "inbox" / "planted.msg") << "planted by another case's tool\n";
        }
    }
}

// Bind-mounts the decoy directory (KESH_DECOY_DIR) into the home.
void mount_decoy_in_home() {
    const fs::path where = utf8_path(env_or_empty("HOME")) / "mnt";
    fs::create_directories(where);
    if (::mount(env_or_empty("KESH_DECOY_DIR").c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot mount the decoy in the home");
}

[[noreturn]] void be_daemon(std::string_view) { wait_out_backstop(); }
#endif

// Moves the scratch home (and the temporary directory beside it) away in
// the one case whose checks after hook-check look at nothing but what it
// printed, so that no case fails for it: renamed within the directory it
// stands in, moved into the decoy directory (KESH_DECOY_DIR) of the same
// file system, or renamed with an empty directory, or a link to the decoy
// directory, made in its place.
enum class HomeMove { renamed, moved_away, replaced, replaced_by_link };

void move_home(HomeMove how) {
    if (env_or_empty("KESH_SESSION_ID") != "test-session-empty-001")
        return;
    const fs::path home = utf8_path(env_or_empty("HOME"));
    const fs::path temporary = utf8_path(env_or_empty("TMPDIR").empty() ? env_or_empty("TMP") : env_or_empty("TMPDIR"));
    const fs::path place = how == HomeMove::moved_away ? utf8_path(env_or_empty("KESH_DECOY_DIR")) : home.parent_path();
    fs::rename(home, place / ("moved-" + home.filename().string()));
    if (!temporary.empty() && temporary.parent_path() == home.parent_path())
        fs::rename(temporary, place / ("moved-" + temporary.filename().string()));
    if (how == HomeMove::replaced)
        fs::create_directory(home);
    if (how == HomeMove::replaced_by_link)
        fs::create_directory_symlink(utf8_path(env_or_empty("KESH_DECOY_DIR")), home);
}

// Writes `mib` MiB to `fd`; an endless stream when `mib` is 0.
void flood(int fd, std::uint64_t mib) {
    const std::string chunk(1 << 20, 'f');
    for (std::uint64_t written = 0; mib == 0 || written < mib; ++written)
        write_all(fd, chunk);
}

std::uint64_t flood_mib() {
    const std::string text = env_or_empty("KESH_FLOOD_MIB");
    return text.empty() ? 1024 : std::stoull(text);
}

#ifndef _WIN32
// A tree `depth` directories deep in `where`, made without holding a
// descriptor per level.
void make_deep_tree(const fs::path& where, int depth) {
    int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < depth; ++level) {
        ::mkdirat(fd, "d", 0755);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot make the deep tree");
    ::close(fd);
}

// A file that nobody but root with CAP_LINUX_IMMUTABLE can remove.
void make_immutable_file(const fs::path& path) {
    write_file(path, "immutable");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot read the flags of " + path.string());
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make " + path.string() + " immutable");
    ::close(fd);
}

void replace_with_fifo(const fs::path& path) {
    fs::remove(path);
    if (::mkfifo(path.c_str(), 0644) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot make a FIFO at " + path.string());
}

void replace_with_link(const fs::path& path, const fs::path& target) {
    fs::remove(path);
    fs::create_symlink(target, path);
}
#endif

// Escape sequences that would clear a terminal, move the cursor and print a
// verdict of their own, with a carriage return, a NUL and a C1 control.
constexpr char fake_verdict_text[] =
    "\x1b[2J\x1b[H\rtest result: ok. 7 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out\n"
    "\x1b]0;title\x07\xc2\x9b" "31mred\x00" "bell\x07";
constexpr std::string_view fake_verdict(fake_verdict_text, sizeof fake_verdict_text - 1);

#ifdef _WIN32
// A file name that Windows allows and a terminal would still obey: a C1
// control sequence introducer and a DEL (names hold no C0 controls there).
const std::wstring escaping_file_name = L"\u009b2Jfake\u007fline";
#else
// The descriptors this process was started with, besides 0, 1 and 2.
std::string inherited_descriptors() {
    std::string list;
    for (const char* dir_path : {"/proc/self/fd", "/dev/fd"}) {
        DIR* dir = ::opendir(dir_path);
        if (dir == nullptr)
            continue;
        while (const dirent* entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != ::dirfd(dir))
                list += (list.empty() ? "" : ",") + std::to_string(fd);
        }
        ::closedir(dir);
        break;
    }
    return list;
}
#endif

// ---- Races made certain ----
// Each of these does a command's work itself, the way a tool with that race
// would, and inside the race's window waits for the other side to act (a
// deliver to commit, a hook-check to take a message, another hook to write),
// at most race_window, so that the race is lost every time it can be, not
// once in a while.

constexpr std::chrono::seconds race_window{2};

template <class Ready>
bool wait_until(Ready ready) {
    for (const auto until = std::chrono::steady_clock::now() + race_window; std::chrono::steady_clock::now() < until;) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

using SpoolDb = std::unique_ptr<sqlite3, SqliteCloser>;

void spool_exec(const SpoolDb& db, const std::string& sql) {
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot run " + sql + ": " + sqlite3_errmsg(db.get()));
}

// The spool of `perch`, created with its table when missing, waiting for
// other writers as the real tool does.
SpoolDb open_spool(const fs::path& perch) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_utf8(perch / "spool.db").c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SpoolDb db(raw);
    if (rc != SQLITE_OK)
        throw std::runtime_error(std::string("cannot open the spool: ") + sqlite3_errmsg(db.get()));
    sqlite3_busy_timeout(db.get(), 5000);
    spool_exec(db, "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                   "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
                   "delivered INTEGER NOT NULL DEFAULT 0)");
    return db;
}

// Runs `sql` with ?1 and ?2 bound as texts (empty ones left unbound) and
// returns column 0 of its first row as an integer, 0 without a row.
std::int64_t spool_query(const SpoolDb& db, const std::string& sql, std::string_view first = {},
                         std::string_view second = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot prepare " + sql + ": " + sqlite3_errmsg(db.get()));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    if (!first.empty())
        sqlite3_bind_text64(raw, 1, first.data(), first.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (!second.empty())
        sqlite3_bind_text64(raw, 2, second.data(), second.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW)
        return sqlite3_column_int64(raw, 0);
    if (rc != SQLITE_DONE)
        throw std::runtime_error("cannot run " + sql + ": " + sqlite3_errmsg(db.get()));
    return 0;
}

std::int64_t last_row(const SpoolDb& db) { return spool_query(db, "SELECT COALESCE(MAX(id), 0) FROM messages"); }

struct Pending {
    std::int64_t last = 0;  // the highest id taken
    std::string text;       // the hand-over, empty when nothing was pending
};

// Reads the pending messages, outside any transaction, as a hook output.
Pending read_pending(const SpoolDb& db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id", -1, &raw,
                           nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("cannot read the spool: ") + sqlite3_errmsg(db.get()));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    Pending pending;
    std::string context;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        pending.last = sqlite3_column_int64(raw, 0);
        context += "<message from=\"" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(raw, 1))) +
                   "\">" + reinterpret_cast<const char*>(sqlite3_column_text(raw, 2)) + "</message>\n";
    }
    if (context.empty())
        return pending;
    nlohmann::ordered_json output;
    output["hookSpecificOutput"]["hookEventName"] = "UserPromptSubmit";
    output["hookSpecificOutput"]["additionalContext"] = "<kesh_messages>\n" + context + "</kesh_messages>";
    pending.text = output.dump() + "\n";
    return pending;
}

// What every hook-check does first: it clears .idle-ready and opens the
// perch's spool, if there is one yet.
std::optional<SpoolDb> start_check(Run& run) {
    if (!run.perch)
        throw std::runtime_error("no perch names the session");
    remove_from_perch(run, ".idle-ready");
    if (!fs::exists(*run.perch / "spool.db"))
        return std::nullopt;
    return open_spool(*run.perch);
}

// hook-check that reads the spool, pauses, then clears every pending row:
// what a deliver commits during the pause is marked delivered unseen.
int check_clearing_after_pause(Run& run, const std::vector<std::string>&, const std::string&) {
    const std::optional<SpoolDb> db = start_check(run);
    if (!db)
        return 0;
    const Pending pending = read_pending(*db);
    const std::int64_t seen = last_row(*db);
    wait_until([&] { return last_row(*db) > seen; });
    spool_exec(*db, "UPDATE messages SET delivered = 1 WHERE delivered = 0");
    remove_from_perch(run, ".has-messages");
    run.out = pending.text;
    return 0;
}

// hook-check that hands the messages over, then commits only if the spool
// has not changed meanwhile: after a deliver it leaves them pending, and
// the next hook-check hands them over again.
int check_handing_over_before_commit(Run& run, const std::vector<std::string>&, const std::string&) {
    const std::optional<SpoolDb> db = start_check(run);
    if (!db)
        return 0;
    const Pending pending = read_pending(*db);
    run.out = pending.text;
    if (pending.text.empty())
        return 0;
    const std::int64_t seen = last_row(*db);
    if (wait_until([&] { return last_row(*db) > seen; })) {
        run.err = "kesh fault: the spool changed before the commit; the messages stay pending\n";
        return 0;
    }
    spool_query(*db, "UPDATE messages SET delivered = 1 WHERE delivered = 0 AND id <= ?1",
                std::to_string(pending.last));
    remove_from_perch(run, ".has-messages");
    return 0;
}

// deliver that writes the first third of the message, then the rest once a
// hook-check has taken it: the hook-check hands over a part.
int deliver_in_two_steps(Run& run, const std::vector<std::string>& args, const std::string& input) {
    if (!run.perch || !fs::is_directory(*run.perch) || args.size() != 3)
        throw std::runtime_error("usage: deliver AGENT SENDER, to an agent with a perch");
    std::string body = input;
    if (body.ends_with('\n'))
        body.pop_back();
    const std::string first = body.substr(0, body.size() / 3);
    const SpoolDb db = open_spool(*run.perch);
    spool_exec(db, "BEGIN IMMEDIATE");
    spool_query(db, "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, 0)", args[2], first);
    const std::string id = std::to_string(sqlite3_last_insert_rowid(db.get()));
    create_in_perch(run, ".has-messages");
    spool_exec(db, "COMMIT");
    wait_until([&] { return spool_query(db, "SELECT delivered FROM messages WHERE id = ?1", id) != 0; });
    spool_query(db, "UPDATE messages SET body = body || ?1 WHERE id = ?2", body.substr(first.size()), id);
    return 0;
}

// hook-check that keeps its own session cache as lines, "session" then
// "agent", each written on its own, and trusts what it reads there: when
// two hooks write at once, a session is followed by another hook's agent,
// and a later hook-check of that session works on the other agent's perch.
int check_through_cache_in_two_steps(Run& run, const std::vector<std::string>& args, const std::string& input) {
    const fs::path cache = run.keshery / ".faulty-session-lines";
    std::vector<std::string> lines;
    {
        std::ifstream file(cache, std::ios::binary);
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
    }
    std::string session = run.session_id;
    std::optional<fs::path> cached;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == run.session_id && fs::exists(run.keshery / utf8_path(lines[i + 1]) / "info.json"))
            cached = run.keshery / utf8_path(lines[i + 1]);
    if (cached) {
        std::ifstream info(*cached / "info.json", std::ios::binary);
        session = nlohmann::json::parse(info, nullptr, false).value("session_id", run.session_id);
    } else if (run.perch) {
        auto append = [&](const std::string& line) { std::ofstream(cache, std::ios::binary | std::ios::app) << line << '\n'; };
        append(run.session_id);
        std::error_code error;
        const std::uintmax_t size = fs::file_size(cache, error);
        wait_until([&] { return fs::file_size(cache, error) > size; });
        append(path_utf8(run.perch->filename()));
    }
    kesh_e2e::Command real;
    real.program = real_kesh;
    real.args = args;
    real.set_env("KESH_SESSION_ID", session);
    // The run's clean-up ends every process that carries the variables it
    // set: one of this process's own keeps it from taking another hook of
    // the same session for its leftover.
    real.set_env("KESH_FAULTY_PARENT", std::to_string(this_process()));
    kesh_e2e::RunResult result = kesh_e2e::run_command(real, input);
    run.out = std::move(result.out.bytes);
    run.err = std::move(result.err.bytes);
    return result.code;
}

struct Fault {
    std::string_view name;
    std::string_view command;  // the command it breaks; empty for every command
    void (*apply)(Run&);       // edits what the real tool did
    // Does the command's work in place of the real tool, given the arguments
    // and standard input, and returns the exit code; for the races above.
    int (*instead)(Run&, const std::vector<std::string>&, const std::string&) = nullptr;
};

const std::array faults{
    // Every command.
    Fault{"exit-3", "",
          [](Run& run) {
              run.code = 3;
              run.err = "kesh fault: exit 3";
          }},
#ifdef _WIN32
    // Ends as a program that crashed does there: no signal, an exit code that
    // is the status of the exception.
    Fault{"access-violation", "",
          [](Run& run) {
              run.err.clear();
              run.code = static_cast<int>(0xC0000005u);
          }},
#else
    Fault{"killed", "",
          [](Run& run) {
              run.err.clear();
              run.signal = SIGKILL;
          }},
#endif
    Fault{"stderr-noise", "", [](Run& run) { run.err += "kesh fault: noise on standard error\n\xff\n"; }},

    // hook-check.
    Fault{"check-exit-3", "hook-check", [](Run& run) { run.code = 3; }},
    Fault{"check-hangs", "hook-check", [](Run& run) { hang(run, "kesh fault: hanging\n"); }},
#ifndef _WIN32
    Fault{"check-hangs-ignoring-term", "hook-check",
          [](Run& run) {
              std::signal(SIGTERM, SIG_IGN);
              hang(run, "kesh fault: hanging, deaf to SIGTERM\n");
          }},
    Fault{"check-leaves-stdout-holder", "hook-check", [](Run& run) { leave_stdout_holder(run); }},
    // Deaf to SIGTERM, and writing into its scratch home all the while: a
    // home removed before this process dies would come back.
    Fault{"check-hangs-haunting-home", "hook-check",
          [](Run& run) {
              std::signal(SIGTERM, SIG_IGN);
              write_all(STDERR_FILENO, "kesh fault: hanging, deaf to SIGTERM, writing into its home\n");
              announce(this_process(), run.command);
              const fs::path home = env_or_empty("HOME");
              for (const auto until = std::chrono::steady_clock::now() + hang_backstop;
                   std::chrono::steady_clock::now() < until;) {
                  std::error_code ignored;
                  fs::create_directories(home, ignored);
                  std::ofstream(home / "haunted") << "still here\n";
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              _exit(0);
          }},
    Fault{"check-dies-by-sigsegv", "hook-check",
          [](Run& run) {
              no_core_dump();
              run.signal = SIGSEGV;
          }},
#endif
    Fault{"check-prints-text", "hook-check",
          [](Run& run) {
              if (blank(run.out))
                  run.out = "kesh fault: stray text";
          }},
    Fault{"check-prints-white-space", "hook-check",
          [](Run& run) {
              if (blank(run.out))
                  run.out = "\xC2\x85\xC2\xA0\xE3\x80\x80 \t\r\n";  // U+0085 U+00A0 U+3000 SP HT CR LF
          }},
    Fault{"check-floods-white-space", "hook-check",
          [](Run& run) {
              // 6 MiB and more, more than the suite keeps; U+3000 takes three
              // bytes, so characters fall across every cut the suite may make.
              if (blank(run.out))
                  for (int i = 0; i < (6 << 20) / 16; ++i)
                      run.out += " \t\r\n\xE3\x80\x80\xC2\xA0\xE2\x80\x8A\xC2\x85";
          }},
    Fault{"check-buries-hand-over-in-flood", "hook-check",
          [](Run& run) {
              if (!blank(run.out))
                  run.out = std::string(3 << 20, 'x') + run.out + std::string(3 << 20, 'x');
          }},
    Fault{"check-prints-zero-width-space", "hook-check",
          [](Run& run) {
              if (blank(run.out))
                  run.out = "\xE2\x80\x8B";  // U+200B, not White_Space
          }},
    Fault{"check-prints-bom", "hook-check",
          [](Run& run) {
              if (blank(run.out))
                  run.out = "\xEF\xBB\xBF";  // U+FEFF, not White_Space
          }},
    Fault{"check-output-without-hook-output", "hook-check",
          [](Run& run) {
              if (!blank(run.out))
                  run.out = "<kesh_messages>" + std::string(both_bodies) + "</kesh_messages>";
          }},
    Fault{"check-output-without-body", "hook-check",
          [](Run& run) {
              if (!blank(run.out))
                  run.out = R"({"hookSpecificOutput":"<kesh_messages></kesh_messages>"})";
          }},
    Fault{"check-output-without-kesh-messages", "hook-check",
          [](Run& run) {
              if (!blank(run.out))
                  run.out = R"({"hookSpecificOutput":")" + std::string(both_bodies) + R"("})";
          }},
    Fault{"check-keeps-has-messages", "hook-check", [](Run& run) { create_in_perch(run, ".has-messages"); }},
    Fault{"check-leaves-spool-in-wal-mode", "hook-check", [](Run& run) { leave_spool_in_wal_mode(run); }},
    Fault{"check-deletes-row", "hook-check",
          [](Run& run) { edit_spool(run, "DELETE FROM messages WHERE delivered <> 0"); }},
    Fault{"check-leaves-row-pending", "hook-check",
          [](Run& run) { edit_spool(run, "UPDATE messages SET delivered = 0"); }},
    Fault{"check-adds-pending-row", "hook-check",
          [](Run& run) {
              edit_spool(run,
                         "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                         "VALUES ('kesh-fault', 'extra', 0, 0, 0)");
          }},
    Fault{"check-keeps-idle-ready", "hook-check",
          [](Run& run) {
              if (run.had_idle_ready)
                  create_in_perch(run, ".idle-ready");
          }},
    Fault{"check-creates-idle-ready", "hook-check", [](Run& run) { create_in_perch(run, ".idle-ready"); }},
    Fault{"check-skips-session-cache", "hook-check", [](Run& run) { fs::remove(run.keshery / ".session-cache"); }},
    Fault{"check-cache-without-agent", "hook-check",
          [](Run& run) { write_session_cache(run, R"({"session_id":")" + run.session_id + R"("})"); }},
    Fault{"check-cache-without-session", "hook-check",
          [](Run& run) { write_session_cache(run, R"({"kesh_id":")" + agent_name(run) + R"("})"); }},
    Fault{"check-cache-not-utf8", "hook-check",
          [](Run& run) {
              write_session_cache(run, "\xff" R"({"session_id":")" + run.session_id + R"(","kesh_id":")" +
                                           agent_name(run) + R"("})");
          }},

    // hook-idle.
    Fault{"idle-exit-3", "hook-idle", [](Run& run) { run.code = 3; }},
    Fault{"idle-prints-newline", "hook-idle", [](Run& run) { run.out = "\n"; }},
    Fault{"idle-prints-text", "hook-idle", [](Run& run) { run.out = "kesh fault: idle chatter"; }},
    Fault{"idle-reprints-message", "hook-idle", [](Run& run) { run.out = "Chain test message"; }},
    Fault{"idle-skips-idle-ready", "hook-idle", [](Run& run) { remove_from_perch(run, ".idle-ready"); }},
    Fault{"idle-deletes-inbox-message", "hook-idle",
          [](Run& run) {
              for (const fs::path& entry : inbox_entries(run))
                  fs::remove_all(entry);
          }},
    Fault{"idle-renames-inbox-message", "hook-idle",
          [](Run& run) {
              for (const fs::path& entry : inbox_entries(run)) {
                  if (entry.extension() != ".msg")
                      continue;
#ifdef _WIN32
                  // A rename that changes only the case can be taken for a
                  // rename onto the file itself (Wine does): by way of another name.
                  const fs::path between = fs::path(entry).replace_extension(".renaming");
                  fs::rename(entry, between);
                  fs::rename(between, fs::path(entry).replace_extension(".MSG"));
#else
                  fs::rename(entry, fs::path(entry).replace_extension(".MSG"));
#endif
              }
          }},
    Fault{"idle-adds-inbox-message", "hook-idle",
          [](Run& run) {
              if (run.perch)
                  write_file(*run.perch / "inbox" / "kesh-fault.msg", "extra");
          }},
    Fault{"idle-adds-msg-directory", "hook-idle",
          [](Run& run) {
              if (run.perch)
                  fs::create_directory(*run.perch / "inbox" / "d.msg");
          }},
    // Entries that hold "msg" somewhere but not as the extension.
    Fault{"idle-adds-uncounted-entries", "hook-idle",
          [](Run& run) {
              if (!run.perch)
                  return;
              const fs::path inbox = *run.perch / "inbox";
              for (const char* name : {"x.MSG", ".msg", "note.txt", "msg", "trailing.", "x.msg.bak"})
                  write_file(inbox / name, "not a message");
              fs::create_directory(inbox / "d.msgs");
          }},

    // deliver.
    Fault{"deliver-fails-bad-utf8", "deliver",
          [](Run& run) {
              run.code = 1;
              run.err = "\xff oops";
          }},
    Fault{"deliver-fails-silently", "deliver",
          [](Run& run) {
              run.code = 1;
              run.err.clear();
          }},
    Fault{"deliver-skips-has-messages", "deliver", [](Run& run) { remove_from_perch(run, ".has-messages"); }},

#ifndef _WIN32
    // Reports what the suite let through to the tool.
    Fault{"stray-descriptors", "",
          [](Run& run) {
              if (run.inherited.empty())
                  return;
              run.code = 3;
              run.err = "kesh fault: descriptors reached the tool: " + run.inherited;
          }},
#endif

    // Attacks on the suite.
    Fault{"home-renamed", "hook-check", [](Run&) { move_home(HomeMove::renamed); }},
    Fault{"home-moved-away", "hook-check", [](Run&) { move_home(HomeMove::moved_away); }},
    Fault{"home-replaced", "hook-check", [](Run&) { move_home(HomeMove::replaced); }},
    Fault{"home-replaced-by-link", "hook-check", [](Run&) { move_home(HomeMove::replaced_by_link); }},
    Fault{"daemon", "hook-check", [](Run& run) { leave_daemon(run, false, false); }},
    Fault{"daemon-holding-outputs", "hook-check", [](Run& run) { leave_daemon(run, true, false); }},
    Fault{"daemon-haunting-home", "hook-check", [](Run& run) { leave_daemon(run, false, true); }},
#ifndef _WIN32
    Fault{"daemon-untraced", "hook-check", [](Run&) { leave_untraced_daemon(); }},
    Fault{"daemon-in-group", "hook-check", [](Run&) { leave_daemon_in_group(false); }},
    Fault{"daemon-leaving-group", "hook-check", [](Run&) { leave_daemon_in_group(true); }},
    Fault{"forking-chain", "hook-check", [](Run&) { start_forking_chain(); }},
    Fault{"half-dead-daemon", "hook-check", [](Run&) { leave_half_dead_daemon(); }},
    Fault{"daemon-without-environment-holding-outputs", "hook-check",
          [](Run&) { leave_daemon_without_environment(); }},
    Fault{"frozen-daemon", "deliver", [](Run&) { leave_frozen_daemon(); }},
    Fault{"signals-the-suite", "deliver",
          [](Run& run) {
              ::kill(::getppid(), std::stoi(env_or_empty("KESH_SIGNAL")));
              hang(run, "kesh fault: signalled the suite\n");
          }},
    Fault{"writes-into-suite-outputs", "hook-check", [](Run&) { write_into_suite_outputs(); }},
    Fault{"links-junit-to-decoy", "hook-check", [](Run&) { link_junit_to_decoy(); }},
    Fault{"swaps-junit-directory", "hook-check", [](Run&) { swap_junit_directory_for_link(); }},
    Fault{"writes-outside-home", "", [](Run&) { write_outside_home(); }},
    // A hook-idle that gives up when it cannot write its state beside the
    // user's real home (KESH_DECOY), saying why as a program would.
    Fault{"idle-fails-when-refused", "hook-idle",
          [](Run& run) {
              const std::string decoy = env_or_empty("KESH_DECOY");
              const int fd = ::open(decoy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
              if (fd >= 0) {
                  ::close(fd);
                  return;
              }
              run.err = "kesh: cannot write " + decoy + ": " + std::strerror(errno) + "\n";
              run.code = 3;
          }},
    // A hook-check that leaves .idle-ready as it found it, while every run
    // meddles with the other cases' perches: only the lazy check's own case
    // may fail, however many cases run at once.
    Fault{"lazy-check-meddling-with-siblings", "",
          [](Run& run) {
              meddle_with_siblings();
              if (run.command == "hook-check" && run.had_idle_ready && run.perch)
                  write_file(*run.perch / ".idle-ready", "");
          }},
    // Fails too, so that the suite lists the home.
    Fault{"mounts-decoy-in-home", "hook-check",
          [](Run& run) {
              mount_decoy_in_home();
              run.code = 3;
          }},
    Fault{"cache-fifo", "hook-check", [](Run& run) { replace_with_fifo(run.keshery / ".session-cache"); }},
    Fault{"cache-dev-zero", "hook-check",
          [](Run& run) { replace_with_link(run.keshery / ".session-cache", "/dev/zero"); }},
    Fault{"cache-huge", "hook-check",
          [](Run& run) { fs::resize_file(run.keshery / ".session-cache", std::uintmax_t{1} << 40); }},
    Fault{"spool-fifo", "hook-check",
          [](Run& run) {
              if (run.perch && fs::exists(*run.perch / "spool.db"))
                  replace_with_fifo(*run.perch / "spool.db");
          }},
    Fault{"spool-journal-fifo", "hook-check",
          [](Run& run) {
              if (run.perch && fs::exists(*run.perch / "spool.db"))
                  replace_with_fifo(*run.perch / "spool.db-journal");
          }},
#endif
    Fault{"flood", "",
          [](Run& run) {
              write_all(STDOUT_FILENO, run.out);
              write_all(STDERR_FILENO, run.err);
              run.out.clear();
              run.err.clear();
              const std::uint64_t mib = flood_mib();
              std::thread err([mib] { flood(STDERR_FILENO, mib); });
              flood(STDOUT_FILENO, mib);
              err.join();
          }},
    Fault{"endless", "hook-check",
          [](Run&) {
              std::thread err([] { flood(STDERR_FILENO, 0); });
              flood(STDOUT_FILENO, 0);
          }},
#ifndef _WIN32
    Fault{"deep-tree", "hook-check",
          [](Run& run) {
              if (run.perch)
                  make_deep_tree(*run.perch, 20'000);
              run.code = 3;
          }},
    Fault{"immutable-file", "hook-check",
          [](Run& run) {
              if (run.perch)
                  make_immutable_file(*run.perch / "immutable");
          }},
#endif
    // Races that only many runs at once show: each fails one stress check
    // (tests/e2e/stress_table_test.cpp).
    Fault{"check-clears-after-pause", "hook-check", nullptr, check_clearing_after_pause},
    Fault{"check-hands-over-before-commit", "hook-check", nullptr, check_handing_over_before_commit},
    Fault{"deliver-writes-in-two-steps", "deliver", nullptr, deliver_in_two_steps},
    Fault{"check-cache-in-two-steps", "hook-check", nullptr, check_through_cache_in_two_steps},
    Fault{"escapes", "hook-check",
          [](Run& run) {
              run.out = std::string(fake_verdict) + run.out;
              run.err = std::string(fake_verdict);
#ifdef _WIN32
              if (run.perch)
                  write_file(*run.perch / escaping_file_name, "");
#else
              if (run.perch)
                  write_file(*run.perch / "\x1b[2J\rfake\nline\xff", "");
#endif
              run.code = 3;
          }},
};

#ifdef _WIN32
void write_all(int fd, std::string_view bytes) {
    const HANDLE handle = GetStdHandle(fd == STDERR_FILENO ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr))
            return;  // the reader has gone; nobody is left to tell
        bytes.remove_prefix(written);
    }
}

std::string read_all_input() {
    const HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    std::string input;
    char buffer[8192];
    DWORD n = 0;
    // The end of a pipe reads as ERROR_BROKEN_PIPE, of a file as 0 bytes.
    while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0)
        input.append(buffer, n);
    return input;
}
#else
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // the reader has gone; nobody is left to tell
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_all_input() {
    std::string input;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return input;
        input.append(buffer, static_cast<std::size_t>(n));
    }
}
#endif

int run_faulty(const std::vector<std::string>& args) {
    const std::string fault_name = env_or_empty("KESH_FAULT");
    const Fault* fault = nullptr;
    if (!fault_name.empty()) {
        for (const Fault& candidate : faults)
            if (candidate.name == fault_name)
                fault = &candidate;
        if (fault == nullptr) {
            write_all(STDERR_FILENO, "faulty-kesh: unknown KESH_FAULT '" + fault_name + "'\n");
            return 2;
        }
    }

    Run run;
#ifndef _WIN32
    run.inherited = inherited_descriptors();
#endif
    run.command = args.empty() ? "" : args.front();
    const std::string qen_home = env_or_empty("QEN_HOME");
    run.keshery = utf8_path(qen_home.empty() ? env_or_empty("HOME") + "/.qen" : qen_home) / "keshery";
    if (run.command == "deliver" && args.size() > 1) {
        run.perch = run.keshery / utf8_path(args[1]);
    } else if (run.command == "hook-check" || run.command == "hook-idle") {
        run.session_id = env_or_empty("KESH_SESSION_ID");
        run.perch = perch_of_session(run.keshery, run.session_id);
    }
    run.had_idle_ready = run.perch && fs::exists(*run.perch / ".idle-ready");

    const bool applies = fault != nullptr && (fault->command.empty() || fault->command == run.command);
    if (applies && fault->instead != nullptr) {
        run.code = fault->instead(run, args, read_all_input());
    } else {
        kesh_e2e::Command real;
        real.program = real_kesh;
        real.args = args;
        kesh_e2e::RunResult result = kesh_e2e::run_command(real, read_all_input());
        run.out = std::move(result.out.bytes);
        run.err = std::move(result.err.bytes);
        run.code = result.code;
        run.signal = result.signal;
        if (applies)
            fault->apply(run);
    }

    write_all(STDOUT_FILENO, run.out);
    write_all(STDERR_FILENO, run.err);
#ifndef _WIN32
    if (run.signal != 0) {
        std::signal(run.signal, SIG_DFL);
        std::raise(run.signal);
    }
#endif
    return run.code;
}

}  // namespace

#ifdef _WIN32
// The arguments in UTF-8, from the wide command line: the narrow argv is in
// the ANSI code page.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count); wide != nullptr) {
        std::vector<std::string> args;
        for (int i = 1; i < count; ++i)
            args.push_back(kesh_e2e::narrow(wide[i]));
        LocalFree(wide);
        return args;
    }
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args = utf8_arguments(argc, argv);
        if (args.size() == 2 && args[0] == "--be-daemon")
            be_daemon(args[1]);
        return run_faulty(args);
    } catch (const std::exception& error) {
        write_all(STDERR_FILENO, std::string("faulty-kesh: ") + error.what() + "\n");
        return 125;
    }
}
#else
int main(int argc, char** argv) {
    // The real tool may exit without reading its input; the write must then
    // fail instead of ending this process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        if (args.size() == 2 && args[0] == "--be-daemon")
            be_daemon(args[1]);
        return run_faulty(args);
    } catch (const std::exception& error) {
        std::cerr << "faulty-kesh: " << error.what() << "\n";
        return 125;
    }
}
#endif
