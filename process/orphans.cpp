#include "process/orphans.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "base/eintr.h"
#include "base/error_text.h"
#include "base/unique_fd.h"
#include "process/exit_watch.h"
#include "base/utf8.h"
#include "base/cleanup_registry.h"

namespace kesh_e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> adopting{false};

// Guards the two below: the children the process layer started and has not
// reaped, and the runs under way.
std::mutex bookkeeping;

std::set<pid_t>& started_children() {
    static std::set<pid_t> pids;
    return pids;
}

std::vector<Leftover> collect_all_held(std::chrono::milliseconds patience);

std::vector<const RunIdentity*>& active_runs() {
    static std::vector<const RunIdentity*> runs;
    return runs;
}

// Reads at most `limit` bytes of a small /proc file; empty when it is gone.
std::string read_proc(const std::string& path, std::size_t limit) {
    std::string text;
    const UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd)
        return text;
    char buffer[4096];
    while (text.size() < limit) {
        const ssize_t n =
            retry_on_eintr([&] { return ::read(fd.get(), buffer, std::min(sizeof buffer, limit - text.size())); });
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::vector<pid_t> parse_pids(std::string_view text) {
    std::vector<pid_t> pids;
    while (!text.empty()) {
        const std::size_t space = text.find_first_of(" \n");
        const std::string_view word = text.substr(0, space);
        pid_t pid = 0;
        if (!word.empty() && std::from_chars(word.data(), word.data() + word.size(), pid).ec == std::errc() && pid > 0)
            pids.push_back(pid);
        if (space == std::string_view::npos)
            break;
        text.remove_prefix(space + 1);
    }
    return pids;
}

// The children of this process. Orphans are handed to the first live thread,
// the main one, which outlives every run; a child that another thread started
// belongs to that thread, and is looked for only with `every_thread`.
std::vector<pid_t> children_of_this_process(bool every_thread = false) {
    std::vector<pid_t> pids;
    const std::string task = "/proc/" + std::to_string(::getpid()) + "/task";
    if (!every_thread)
        return parse_pids(read_proc(task + "/" + std::to_string(::getpid()) + "/children", 1 << 20));
    DIR* dir = ::opendir(task.c_str());
    if (dir == nullptr)
        return pids;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        for (pid_t pid : parse_pids(read_proc(task + "/" + entry->d_name + "/children", 1 << 20)))
            pids.push_back(pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

struct ProcessFacts {
    char state = '?';
    pid_t group = 0;
    pid_t session = 0;
};

bool read_facts(pid_t pid, ProcessFacts& facts) {
    const std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat", 4096);
    // The command name in parentheses may hold anything, parentheses included.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size())
        return false;
    std::string_view rest = std::string_view(text).substr(name_end + 2);
    facts.state = rest[0];
    long fields[3] = {};  // ppid, pgrp, session
    rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
    for (long& field : fields) {
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), field);
        if (error != std::errc())
            return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        if (!rest.empty())
            rest.remove_prefix(1);
    }
    facts.group = static_cast<pid_t>(fields[1]);
    facts.session = static_cast<pid_t>(fields[2]);
    return true;
}

bool environment_matches(std::string_view environ, const EnvSettings& settings) {
    if (settings.empty())
        return false;
    for (const auto& [key, value] : settings) {
        const std::string entry = std::string(1, '\0') + key + "=" + value + std::string(1, '\0');
        if (environ.find(entry) == std::string_view::npos)
            return false;
    }
    return true;
}

// The run a process belongs to, among the active ones; null when none.
const RunIdentity* owner_of(pid_t pid, const ProcessFacts& facts) {
    for (const RunIdentity* run : active_runs())
        if (facts.session == run->leader || facts.group == run->leader)
            return run;
    // The environment is read only when the ids say nothing: it costs more.
    std::string environ = read_proc("/proc/" + std::to_string(pid) + "/environ", std::size_t{1} << 20);
    environ.insert(environ.begin(), '\0');
    if (environ.back() != '\0')
        environ.push_back('\0');
    for (const RunIdentity* run : active_runs())
        if (environment_matches(environ, run->env))
            return run;
    return nullptr;
}

std::string command_line_of(pid_t pid) {
    constexpr std::size_t shown = 512;
    std::string raw = read_proc("/proc/" + std::to_string(pid) + "/cmdline", shown + 1);
    const bool cut = raw.size() > shown;
    raw.resize(std::min(raw.size(), shown));
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    std::string text = escape_for_terminal(raw, LineBreaks::escape);
    if (text.empty())
    {
        std::string name = read_proc("/proc/" + std::to_string(pid) + "/comm", 64);
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        text = "(" + escape_for_terminal(name, LineBreaks::escape) + ")";
    }
    if (cut)
        text += " …";
    return text;
}

// Waits until the (killed) child `pid` has ended, at most until `until`,
// then reaps it. The pid stays ours until then, since only we reap it.
bool reap_by(pid_t pid, Clock::time_point until) {
    const ExitWatch watch(pid);
    if (watch.valid()) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (watch.wait(static_cast<int>(std::clamp<long long>(left, 0, 60'000))))
                break;
            if (left <= 0)
                return false;
        }
    }
    return retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); }) >= 0 || errno == ECHILD;
}

// Takes the adopted children that `wanted` picks, kills them, reaps them
// and describes them, round after round until a round finds none.
template <class Wanted>
std::vector<Leftover> collect(Wanted wanted, std::chrono::milliseconds patience, bool every_thread = false) {
    std::vector<Leftover> found;
    if (!adopting.load())
        return found;
    const Clock::time_point until = Clock::now() + patience;
    std::set<pid_t> given_up;
    // Each round reaps what it killed, so the children of those come back to
    // this process before the next round looks.
    for (int round = 0; round < 1000; ++round) {
        std::vector<std::size_t> killed;
        for (pid_t pid : children_of_this_process(every_thread)) {
            if (started_children().count(pid) != 0 || given_up.count(pid) != 0)
                continue;
            ProcessFacts facts;
            if (!read_facts(pid, facts))
                continue;
            if (facts.state == 'Z') {
                // Ended: nothing to kill, nothing to report. A process shown
                // as a zombie may take a moment more to be reapable.
                if (wanted(pid, facts).first)
                    reap_by(pid, until);
                continue;
            }
            const auto [take, traced] = wanted(pid, facts);
            if (!take)
                continue;
            Leftover leftover;
            leftover.pid = pid;
            leftover.traced = traced;
            leftover.command_line = command_line_of(pid);
            if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
                leftover.problem = "cannot kill it: " + error_text(errno);
            killed.push_back(found.size());
            found.push_back(std::move(leftover));
        }
        if (killed.empty())
            break;
        for (std::size_t index : killed) {
            Leftover& leftover = found[index];
            if (!reap_by(leftover.pid, until)) {
                if (leftover.problem.empty())
                    leftover.problem = "it did not end within " + std::to_string(patience.count()) +
                                       " ms of SIGKILL (stuck in the kernel?)";
                given_up.insert(leftover.pid);
            }
        }
    }
    return found;
}

}  // namespace

bool adopt_orphans() noexcept {
#ifdef PR_SET_CHILD_SUBREAPER
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
        adopting.store(true);
        try {
            // A stop at once collects them too, after the tools are killed.
            // The stop at once holds the registry itself.
            register_cleanup(CleanupStage::collect_orphans, [] { collect_all_held(std::chrono::seconds(2)); });
        } catch (...) {
        }
        return true;
    }
#endif
    return false;
}

ActiveRun::ActiveRun(RunIdentity identity) : identity_(std::move(identity)) {
    std::lock_guard lock(bookkeeping);
    active_runs().push_back(&identity_);
}

ActiveRun::~ActiveRun() {
    std::lock_guard lock(bookkeeping);
    auto& runs = active_runs();
    runs.erase(std::remove(runs.begin(), runs.end(), &identity_), runs.end());
}

std::vector<Leftover> ActiveRun::signal_adopted(int signal) const {
    std::vector<Leftover> signalled;
    if (!adopting.load())
        return signalled;
    const auto no_creation = hold_cleanups_exclusively();
    std::lock_guard lock(bookkeeping);
    for (pid_t pid : children_of_this_process()) {
        if (started_children().count(pid) != 0)
            continue;
        ProcessFacts facts;
        if (!read_facts(pid, facts) || facts.state == 'Z' || owner_of(pid, facts) != &identity_)
            continue;
        Leftover leftover;
        leftover.pid = pid;
        leftover.command_line = command_line_of(pid);
        ::kill(pid, signal);
        signalled.push_back(std::move(leftover));
    }
    return signalled;
}

std::vector<Leftover> ActiveRun::collect_leftovers(std::chrono::milliseconds patience) {
    // Held throughout: no child can start unregistered, and no other run
    // reaps (and so frees for reuse) a pid that this one is about to kill.
    const auto no_creation = hold_cleanups_exclusively();
    std::lock_guard lock(bookkeeping);
    return collect(
        [this](pid_t pid, const ProcessFacts& facts) {
            const RunIdentity* owner = owner_of(pid, facts);
            return std::pair{owner == nullptr || owner == &identity_, owner != nullptr};
        },
        patience);
}

namespace {

std::vector<Leftover> collect_all_held(std::chrono::milliseconds patience) {
    std::lock_guard lock(bookkeeping);
    return collect([](pid_t, const ProcessFacts&) { return std::pair{true, false}; }, patience, true);
}

}  // namespace

std::vector<Leftover> collect_all_leftovers(std::chrono::milliseconds patience) {
    const auto no_creation = hold_cleanups_exclusively();
    return collect_all_held(patience);
}

void note_child_started(pid_t pid) {
    std::lock_guard lock(bookkeeping);
    started_children().insert(pid);
}

void note_child_reaped(pid_t pid) {
    std::lock_guard lock(bookkeeping);
    started_children().erase(pid);
}

}  // namespace kesh_e2e
