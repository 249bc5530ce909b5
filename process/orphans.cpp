#include "process/orphans.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>

#include "base/cleanup_registry.h"
#include "base/eintr.h"
#include "base/error_text.h"
#include "base/utf8.h"
#include "process/exit_watch.h"
#include "process/process_table.h"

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

std::vector<const RunIdentity*>& active_runs() {
    static std::vector<const RunIdentity*> runs;
    return runs;
}

std::vector<Leftover> collect_all_held(std::chrono::milliseconds patience);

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
    std::string environ = environment_of(pid, std::size_t{1} << 20);
    if (environ.empty())
        return nullptr;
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
    std::string raw = arguments_of(pid, shown + 1);
    const bool cut = raw.size() > shown;
    raw.resize(std::min(raw.size(), shown));
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    std::string text = escape_for_terminal(raw, LineBreaks::escape);
    if (text.empty())
        text = "(command line unknown)";
    if (cut)
        text += " …";
    return text;
}

// Waits until the (killed) child `pid` has ended, at most until `until`,
// then reaps it. The pid stays ours until then, since only we reap it.
bool reap_by(pid_t pid, Clock::time_point until) {
#if defined(KESH_HAVE_PIDFD) || defined(KESH_HAVE_KQUEUE_PROC)
    ExitWatch watch(pid);
    if (watch.valid()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (!watch.wait(static_cast<int>(std::clamp<long long>(left, 0, 60'000))))
            return false;
    }
#else
    (void)until;  // a killed child ends at once; without a descriptor to wait on, the reap waits
#endif
    return retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); }) >= 0 || errno == ECHILD;
}

Leftover describe(pid_t pid, bool traced) {
    Leftover leftover;
    leftover.pid = pid;
    leftover.traced = traced;
    leftover.command_line = command_line_of(pid);
    return leftover;
}

// Takes the adopted children that `wanted` picks, kills them, reaps them
// and describes them, round after round until a round finds none.
template <class Wanted>
std::vector<Leftover> collect(Wanted wanted, std::chrono::milliseconds patience, bool every_thread = false) {
    std::vector<Leftover> found;
    const Clock::time_point until = Clock::now() + patience;
    std::set<pid_t> given_up;
    // Each round reaps what it killed, so the children of those come back to
    // this process before the next round looks.
    for (int round = 0; round < 1000; ++round) {
        std::vector<std::size_t> killed;
        for (pid_t pid : children_of_this_process(every_thread)) {
            if (started_children().count(pid) != 0 || given_up.count(pid) != 0)
                continue;
            const std::optional<ProcessFacts> facts = facts_of(pid);
            if (!facts)
                continue;
            if (facts->zombie) {
                // Ended: nothing to kill, nothing to report. A process shown
                // as a zombie may take a moment more to be reapable.
                if (wanted(pid, *facts).first)
                    reap_by(pid, until);
                continue;
            }
            const auto [take, traced] = wanted(pid, *facts);
            if (!take)
                continue;
            Leftover leftover = describe(pid, traced);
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

// Without a reaper, what a run left is found among all processes: those
// still in the tool's session or process group, and, where the system shows
// other processes' environments, those that carry the run's variables. They
// are not this process's children, so they are killed, not reaped.
std::vector<Leftover> signal_session(const RunIdentity& run, int signal) {
    std::vector<Leftover> found;
    std::string environ;
    for (pid_t pid : all_processes()) {
        if (pid == run.leader || pid == ::getpid())
            continue;
        const std::optional<ProcessFacts> facts = facts_of(pid);
        if (!facts || facts->zombie)
            continue;
        if (facts->session != run.leader && facts->group != run.leader) {
            environ = environment_of(pid, std::size_t{1} << 20);
            if (environ.empty())
                continue;
            environ.insert(environ.begin(), '\0');
            if (environ.back() != '\0')
                environ.push_back('\0');
            if (!environment_matches(environ, run.env))
                continue;
        }
        Leftover leftover = describe(pid, true);
        if (::kill(pid, signal) != 0 && errno != ESRCH && signal == SIGKILL)
            leftover.problem = "cannot kill it: " + error_text(errno);
        found.push_back(std::move(leftover));
    }
    return found;
}

}  // namespace

bool adopt_orphans() noexcept {
    if (!become_reaper())
        return false;
    adopting.store(true);
    try {
        // A stop at once collects them too, after the tools are killed; it
        // holds the registry itself.
        register_cleanup(CleanupStage::collect_orphans, [] { collect_all_held(std::chrono::seconds(2)); });
    } catch (...) {
    }
    return true;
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
    if (!adopting.load())
        return signal_session(identity_, signal);
    std::vector<Leftover> signalled;
    const auto no_creation = hold_cleanups_exclusively();
    std::lock_guard lock(bookkeeping);
    for (pid_t pid : children_of_this_process(false)) {
        if (started_children().count(pid) != 0)
            continue;
        const std::optional<ProcessFacts> facts = facts_of(pid);
        if (!facts || facts->zombie || owner_of(pid, *facts) != &identity_)
            continue;
        Leftover leftover = describe(pid, true);
        ::kill(pid, signal);
        signalled.push_back(std::move(leftover));
    }
    return signalled;
}

std::vector<Leftover> ActiveRun::collect_leftovers(std::chrono::milliseconds patience) {
    if (!adopting.load())
        return signal_session(identity_, SIGKILL);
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
    if (!adopting.load())
        return {};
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
