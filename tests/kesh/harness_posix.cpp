// How the tests start kesh and make their scratch directories on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "harness.h"

namespace kesh_test {

namespace {

// Writing to a child that has already closed its input must fail with EPIPE,
// not end the test program.
[[maybe_unused]] const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Sole owner of a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends close on exec, so that a child started by another test thread
// never holds them; posix_spawn's dup2 makes the child's copies inheritable.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    return {Fd(fds[0]), Fd(fds[1])};
}

// Sole owner of a started child: reaps it, killing it first if it was never waited for.
class Child {
public:
    explicit Child(pid_t pid) noexcept : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    // The exit code, or -1 when the process ended without one.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                throw_errno("waitpid");
            }
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view key = text.substr(0, text.find('='));
        const bool changed = std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == key; });
        if (!changed) {
            env.emplace_back(text);
        }
    }
    for (const auto& [key, value] : changes) {
        if (value) {
            env.push_back(key + "=" + *value);
        }
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Spawns kesh with the given standard streams; the child's signal dispositions are reset to their defaults.
pid_t spawn_kesh(std::vector<std::string> argv, std::vector<std::string> env, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, KESH_EXE, &actions, &attributes, pointers(argv).data(), pointers(env).data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "cannot start " KESH_EXE);
    }
    return pid;
}

// Writes what the child takes of `input`; a child that closed its input early just gets less.
void feed(Fd input_end, std::string_view input) {
    while (!input.empty()) {
        const ssize_t n = ::write(input_end.get(), input.data(), input.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE) {
                return;
            }
            throw_errno("write to kesh");
        }
        input.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads both outputs at the same time, each to its end.
void drain(Fd& out_end, Fd& err_end, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_end.get(), POLLIN, 0}, {err_end.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
            }
        }
    }
}

}  // namespace

fs::path make_scratch_directory() {
    std::string pattern = (fs::temp_directory_path() / "kesh-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw_errno("mkdtemp " + pattern);
    }
    return pattern;
}

std::string kesh_executable() { return KESH_EXE; }

long process_id() { return static_cast<long>(::getpid()); }

HeldOpen::HeldOpen(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
        throw_errno("open " + path.string());
    }
}

HeldOpen::~HeldOpen() { release(); }

void HeldOpen::release() noexcept {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

Outcome run_kesh(const std::vector<std::string>& args, const EnvChanges& env, std::string_view input,
             bool stdout_broken) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    std::vector<std::string> argv{KESH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(spawn_kesh(std::move(argv), child_environment(env), in.read.get(), out.write.get(), err.write.get()));
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (stdout_broken) {
        out.read.reset();
    }
    feed(std::move(in.write), input);
    Outcome run;
    drain(out.read, err.read, run.out, run.err);
    run.code = child.wait();
    return run;
}

}  // namespace kesh_test
