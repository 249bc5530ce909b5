// A stand-in tool that the hook tests start: argv[1] names what it does.
// Started as a hook ("hook-check" or "hook-idle"), it picks its behaviour
// from KESH_SESSION_ID instead, since the runner fixes its arguments.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(90);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void out(std::string_view data) { write_all(1, data); }

std::string read_stdin() {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

std::string fd_list() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "opendir failed";
    std::vector<int> fds;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string text;
    for (int fd : fds) {
        if (!text.empty()) text += ',';
        text += std::to_string(fd);
    }
    return text;
}

[[noreturn]] void hang() {
    for (;;) ::pause();
}

void sleep_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

const char* env_or_unset(const char* key) {
    const char* value = std::getenv(key);
    return value != nullptr ? value : "(unset)";
}

void report_environment() {
    for (const char* key : {"HOME", "USERPROFILE", "QEN_HOME", "KESH_SESSION_ID"})
        out(std::string(key) + "=" + env_or_unset(key) + "\n");
}

// Starts a process in the same group that keeps stdout and stderr open.
[[noreturn]] void leave_background_holder() {
    const pid_t holder = ::fork();
    if (holder < 0) std::_Exit(91);
    if (holder == 0) hang();
    out("started " + std::to_string(::getpid()) + " " + std::to_string(holder) + "\n");
    std::_Exit(0);
}

// Double fork: the grandchild leaves the session and the group, and its
// parent exits at once, so the grandchild is an orphan that no process group
// of the tool holds. It keeps the tool's outputs open or closes them.
[[noreturn]] void leave_daemon(bool hold_outputs, std::string_view label = "daemon") {
    int report[2];
    if (::pipe(report) != 0) std::_Exit(92);
    const pid_t middle = ::fork();
    if (middle < 0) std::_Exit(91);
    if (middle == 0) {
        if (::fork() != 0) std::_Exit(0);
        ::setsid();
        const std::string pid = std::to_string(::getpid());
        write_all(report[1], pid);
        ::close(report[0]);
        ::close(report[1]);
        if (!hold_outputs) {
            ::close(0);
            ::close(1);
            ::close(2);
        }
        sleep_ms(600'000);
        std::_Exit(0);
    }
    ::close(report[1]);
    std::string pid;
    char buffer[32];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) pid.append(buffer, static_cast<std::size_t>(n));
    out(std::string(label) + " " + pid + "\n");
    std::_Exit(0);
}

int hook(int argc, char** argv) {
    const std::string sid = env_or_unset("KESH_SESSION_ID");
    if (sid == "exit-3") {
        read_stdin();
        return 3;
    }
    if (sid == "silent") {
        read_stdin();
        return 0;
    }
    if (sid == "newline") {
        read_stdin();
        out("line\n");
        return 0;
    }
    if (sid == "bad-bytes") {
        read_stdin();
        out("\x66\xFF\x6F");
        return 0;
    }
    if (sid == "hang") {
        out("partial output\n");
        write_all(2, "some error\n");
        hang();
    }
    if (sid == "background") leave_background_holder();
    // Anything else: say what arrived.
    out("arg=" + std::string(argv[1]) + "\nargc=" + std::to_string(argc) + "\n");
    report_environment();
    const std::string input = read_stdin();
    out("stdin=" + input + "\neof\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string_view mode = argv[1];
    const char* value = argc > 2 ? argv[2] : "0";
    if (mode == "hook-check" || mode == "hook-idle") return hook(argc, argv);
    if (mode == "echo") {
        out(read_stdin());
        return 0;
    }
    if (mode == "echo-fds") {  // the input back, then the descriptors seen after end of file
        const std::string input = read_stdin();
        out(input + "|fds:" + fd_list());
        return 0;
    }
    if (mode == "fds") {
        out(fd_list());
        return 0;
    }
    if (mode == "sigs") {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out(line + "\n");
        return 0;
    }
    if (mode == "env") {
        for (char** p = environ; *p != nullptr; ++p) out(std::string(*p) + "\n");
        return 0;
    }
    if (mode == "report") {
        report_environment();
        return 0;
    }
    if (mode == "pgid") {
        out(std::to_string(::getpid()) + " " + std::to_string(::getpgrp()));
        return 0;
    }
    if (mode == "exit") return std::atoi(value);
    if (mode == "raise") {
        ::kill(::getpid(), std::atoi(value));
        hang();
    }
    if (mode == "no-read") return 0;
    if (mode == "close-stdin") {  // closes its input, then finishes normally
        ::close(0);
        sleep_ms(std::atol(value));
        out("done");
        return 0;
    }
    if (mode == "flood-err") {  // fills stderr before it reads its input
        const std::size_t total = std::strtoull(value, nullptr, 10);
        const std::string chunk(65536, 'e');
        for (std::size_t sent = 0; sent < total; sent += chunk.size())
            write_all(2, std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)));
        out(std::to_string(read_stdin().size()));
        return 0;
    }
    if (mode == "flood") {  // both outputs, interleaved
        const std::size_t total = std::strtoull(value, nullptr, 10);
        const std::string o(65536, 'o'), e(65536, 'e');
        for (std::size_t sent = 0; sent < total; sent += o.size()) {
            const std::size_t n = std::min(o.size(), total - sent);
            write_all(1, std::string_view(o).substr(0, n));
            write_all(2, std::string_view(e).substr(0, n));
        }
        return 0;
    }
    if (mode == "pattern") {  // byte i is i % 251 on both outputs, so a kept part shows where it came from
        const std::size_t size = std::strtoull(value, nullptr, 10);
        std::string chunk(251 * 256, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
        for (std::size_t done = 0; done < size;) {
            const std::size_t n = std::min(chunk.size(), size - done);
            write_all(1, std::string_view(chunk).substr(0, n));
            write_all(2, std::string_view(chunk).substr(0, n));
            done += n;
        }
        return 0;
    }
    if (mode == "hang") {  // says who it is, then never ends; with a path, makes that file once it has said so
        out("pid " + std::to_string(::getpid()) + "\n");
        if (argc > 2) ::close(::open(value, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        hang();
    }
    if (mode == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
        out("pid " + std::to_string(::getpid()) + "\n");
        hang();
    }
    if (mode == "background") leave_background_holder();
    if (mode == "daemon") leave_daemon(false);
    if (mode == "daemon-holding-outputs") leave_daemon(true);
    // The verbs that the Windows helper shares, for the table of run_command's contract.
    if (mode == "leave-behind") leave_daemon(false, "pid");
    if (mode == "leave-holding-outputs") leave_daemon(true, "pid");
    if (mode == "session") {  // its session, and whether it has a terminal to open
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        out(std::to_string(::getpid()) + " " + std::to_string(::getsid(0)) + (tty >= 0 ? " tty" : " no-tty"));
        return 0;
    }
    if (mode == "leave-straggler") {  // a process in the group that no longer holds the outputs
        const pid_t straggler = ::fork();
        if (straggler < 0) return 91;
        if (straggler == 0) {
            ::close(1);
            ::close(2);
            hang();
        }
        out("started " + std::to_string(::getpid()) + " " + std::to_string(straggler) + "\n");
        return 0;
    }
    if (mode == "close-outputs-hang") {
        out("pid " + std::to_string(::getpid()) + "\n");
        ::close(1);
        ::close(2);
        hang();
    }
    if (mode == "close-outputs-exit") {  // ends its outputs, exits later
        ::close(1);
        ::close(2);
        sleep_ms(std::atol(value));
        return 7;
    }
    if (mode == "sleep") {
        sleep_ms(std::atol(value));
        return 0;
    }
    return 64;
}
