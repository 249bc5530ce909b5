// The parts of running the suite under test that speak to a POSIX system:
// announced processes held by pidfd and checked against /proc, and a live
// run watched through inotify and signalled.
#include "tests/e2e/suite_under_test.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kesh_e2e::e2e {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void pidfd_kill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

// The state letter and start time from /proc/<pid>/stat, if it can be read.
struct ProcStat {
    char state = '?';
    std::string start_time;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    ProcStat stat;
    std::string field;
    fields >> stat.state;
    for (int number = 4; number <= 22; ++number)
        fields >> field;
    if (!fields)
        return std::nullopt;
    stat.start_time = field;
    return stat;
}

// A descriptor for the announced process while it runs; none once it has
// ended (a zombie has ended) or its pid belongs to another process now.
UniqueFd open_if_running(const Marker& marker) {
    UniqueFd pidfd(pidfd_open(marker.pid));
    if (!pidfd)
        return pidfd;  // ESRCH: gone
    // Checked after the descriptor is open: from then on the pid cannot pass
    // to another process unnoticed.
    // The leader of a thread group shows as a zombie while its other threads
    // run; the descriptor turns readable only once every thread has ended.
    const std::optional<ProcStat> stat = proc_stat(marker.pid);
    pollfd ended{pidfd.get(), POLLIN, 0};
    if (!stat || stat->start_time != marker.start_time || ::poll(&ended, 1, 0) > 0)
        return UniqueFd();
    return pidfd;
}

class PidfdHold final : public HeldProcess {
public:
    PidfdHold(UniqueFd pidfd, pid_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}

    bool wait_ended(std::optional<std::chrono::milliseconds> limit) override {
        pollfd ended{pidfd_.get(), POLLIN, 0};
        const int timeout = limit ? static_cast<int>(std::max<long long>(limit->count(), 0)) : -1;
        int ready;
        while ((ready = ::poll(&ended, 1, timeout)) < 0 && errno == EINTR) {
        }
        return ready > 0;
    }

    void kill() override { pidfd_kill(pidfd_.get()); }

    std::string state() const override {
        const std::optional<ProcStat> stat = proc_stat(pid_);
        return ", state " + (stat ? std::string(1, stat->state) : "?");
    }

private:
    UniqueFd pidfd_;
    pid_t pid_;
};

}  // namespace

std::unique_ptr<HeldProcess> hold_if_running(const Marker& marker) {
    UniqueFd pidfd = open_if_running(marker);
    if (!pidfd)
        return nullptr;
    return std::make_unique<PidfdHold>(std::move(pidfd), static_cast<pid_t>(marker.pid));
}

// ---- A live run ----

LiveSuite::LiveSuite(const Command& command, const fs::path& marker_dir)
    : child_(ChildProcess::spawn(command)),
      marker_dir_(marker_dir),
      watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    child_.input().reset();
    if (!watch_ || ::inotify_add_watch(watch_.get(), marker_dir.c_str(), IN_MOVED_TO | IN_CREATE) < 0)
        throw std::system_error(errno, std::generic_category(), "cannot watch " + marker_dir.string());
}

template <class Done>
bool LiveSuite::pump(Done done) {
    for (;;) {
        if (done())
            return true;
        if (!child_.output().valid() && !child_.error().valid())
            return false;
        pollfd fds[3] = {{child_.output().get(), POLLIN, 0}, {child_.error().get(), POLLIN, 0}, {watch_.get(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "cannot wait for the suite");
        }
        for (auto [fd, text] : {std::pair{&child_.output(), &out_}, std::pair{&child_.error(), &err_}}) {
            char buffer[4096];
            for (;;) {
                if (!fd->valid())
                    break;
                const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
                if (n > 0) {
                    text->append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0)
                    fd->reset();
                else if (errno != EAGAIN && errno != EINTR)
                    throw std::system_error(errno, std::generic_category(), "cannot read the suite's output");
                break;
            }
        }
        // The events only wake the loop; the directory itself is the truth.
        char events[4096];
        while (::read(watch_.get(), events, sizeof events) > 0) {
        }
    }
}

bool LiveSuite::wait_for_markers(std::size_t count, std::string_view role) {
    return pump([&] {
        return count_with_role(read_markers(marker_dir_), role) >= count;
    });
}

bool LiveSuite::wait_for_stdout(const std::vector<std::string>& texts) {
    return pump([&] {
        return std::all_of(texts.begin(), texts.end(),
                           [&](const std::string& text) { return out_.find(text) != std::string::npos; });
    });
}

bool LiveSuite::wait_for_stderr(std::string_view text) {
    return pump([&] { return err_.find(text) != std::string::npos; });
}

void LiveSuite::send(int signal) const {
    // Once reaped the pid is not ours; and kill(-1, ...) would reach every process.
    if (child_.running())
        ::kill(child_.pid(), signal);
}

LiveSuite::Ended LiveSuite::finish() {
    pump([] { return false; });
    const int status = child_.wait();
    Ended ended;
    if (WIFEXITED(status))
        ended.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        ended.signal = WTERMSIG(status);
    ended.out = out_;
    ended.err = err_;
    return ended;
}

// ---- Files nobody may remove ----

// True when this process may set the immutable attribute in `dir`.
bool can_make_immutable(const fs::path& dir) {
    const fs::path probe = dir / "probe";
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        int set = flags | FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &set) == 0;
        if (ok)
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return ok;
}

// Takes the immutable attribute off everything under `dir`, so the test
// leaves nothing behind either.
void clear_immutable(const fs::path& dir) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file(error))
            continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
}

std::string junit_schema_problems(const fs::path& file) {
    Command xmllint;
    xmllint.program = KESH_XMLLINT;
    xmllint.args = {"--noout", "--schema", KESH_JUNIT_SCHEMA, file.string()};
    const RunResult check = run_command(xmllint, "");
    if (check.end == RunEnd::exited && check.code == 0)
        return "";
    return "xmllint on " + file.string() + " (exit " + std::to_string(check.code) + "):\n" + check.out.bytes +
           check.err.bytes;
}

}  // namespace kesh_e2e::e2e
