#include "process/active_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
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

// Pids that a collection has killed and is waiting for, with the locks let
// go: no other collection takes them meanwhile.
std::set<pid_t>& claimed() {
    static std::set<pid_t> pids;
    return pids;
}

// Processes that outlived SIGKILL: named once, by the collection that found
// them, then neither waited for nor named again.
std::set<pid_t>& unkillable() {
    static std::set<pid_t> pids;
    return pids;
}

// Processes that a run has signalled to stop, with that run: once signalled
// a process may be past showing what tied it to the run (its descriptors
// and environment go as it exits), yet it stays that run's until reaped,
// and no other run names it meanwhile.
std::map<pid_t, const RunIdentity*>& being_stopped() {
    static std::map<pid_t, const RunIdentity*> pids;
    return pids;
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

// The environment of `pid` with a NUL before every entry and after the last,
// as environment_matches looks for it; empty when it cannot be read.
std::string framed_environment_of(pid_t pid) {
    std::string environ = environment_of(pid, std::size_t{1} << 20);
    if (environ.empty())
        return environ;
    environ.insert(environ.begin(), '\0');
    if (environ.back() != '\0')
        environ.push_back('\0');
    return environ;
}

bool holds_any(const std::vector<unsigned long long>& held, const std::vector<unsigned long long>& pipes) {
    for (unsigned long long inode : pipes)
        if (std::find(held.begin(), held.end(), inode) != held.end())
            return true;
    return false;
}

// The run a process belongs to, among the active ones; null when none. The
// pipes it holds say it first: a process that keeps a run's outputs open is
// that run's whatever session it made and whatever environment it cleared,
// so that the run waiting on those outputs is the one that names it, at any
// number of runs at once.
const RunIdentity* owner_of(pid_t pid, const ProcessFacts& facts) {
    if (const auto stopping = being_stopped().find(pid); stopping != being_stopped().end())
        return stopping->second;
    const std::vector<unsigned long long> held = pipes_held_by(pid, 4096);
    if (!held.empty())
        for (const RunIdentity* run : active_runs())
            if (holds_any(held, run->pipes))
                return run;
    for (const RunIdentity* run : active_runs())
        if (facts.session == run->leader || facts.group == run->leader)
            return run;
    // The environment is read only when the ids say nothing: it costs more.
    const std::string environ = framed_environment_of(pid);
    if (environ.empty())
        return nullptr;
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

Leftover describe(pid_t pid, bool traced) {
    Leftover leftover;
    leftover.pid = pid;
    leftover.traced = traced;
    leftover.command_line = command_line_of(pid);
    return leftover;
}

// The locks a collection runs under: the exclusive hold on the clean-ups
// (no child starts unregistered, so none is taken for a stray) and the
// bookkeeping. A collection that took them itself lets go of both while it
// waits for the processes it killed, so that no other run is kept from
// starting its tool, nor its time limit eaten, by a process slow to die.
class CollectionLocks {
public:
    explicit CollectionLocks(bool take_hold) {
        if (take_hold)
            hold_ = hold_cleanups_exclusively();
        book_ = std::unique_lock(bookkeeping);
    }
    void release() {
        if (!hold_.owns_lock())
            return;  // held by the caller (a stop at once): kept throughout
        book_.unlock();
        hold_.unlock();
        released_ = true;
    }
    void retake() {
        if (!released_)
            return;
        hold_.lock();
        book_.lock();
        released_ = false;
    }

private:
    std::unique_lock<std::shared_mutex> hold_;
    std::unique_lock<std::mutex> book_;
    bool released_ = false;
};

// Waits until the killed child `pid` has ended, at most until `until`; true
// once it has. Without a descriptor to wait on, a reap that waits stands in.
bool wait_for_end(pid_t pid, ExitWatch* watch, Clock::time_point until) {
    if (watch == nullptr || !watch->valid())
        return retry_on_eintr([&] { return ::waitpid(pid, nullptr, 0); }) >= 0 || errno == ECHILD;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return watch->wait(static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
}

std::string unkillable_problem(std::chrono::milliseconds patience) {
    return "it did not end within " + std::to_string(patience.count()) +
           " ms of SIGKILL: it may be in a frozen cgroup (thaw it, then kill it) or stuck in the kernel";
}

// Takes the adopted children that `wanted` picks, stops and kills them,
// reaps them and describes them, round after round until a round finds no
// process of theirs at all. A round that only reaped ended processes has
// just handed their live children to this process, so it does not end the
// sweep; and a process is stopped before any is killed, so a chain that
// forks as fast as it can cannot outrun the sweep. Whatever is still alive
// `patience` after its SIGKILL is named with the problem and never waited
// for again; no round starts once `patience` has passed since the first.
// Whether some adopted child is one that `wanted` picks: looked at under the
// bookkeeping alone. A child being started shows up here as wanted (it is not
// yet counted as started), so the look only ever errs towards a full sweep.
template <class Wanted>
bool any_wanted(Wanted& wanted, bool every_thread) {
    std::lock_guard lock(bookkeeping);
    for (pid_t pid : children_of_this_process(every_thread)) {
        if (started_children().count(pid) != 0 || claimed().count(pid) != 0 || unkillable().count(pid) != 0)
            continue;
        const std::optional<ProcessFacts> facts = facts_of(pid);
        if (facts && wanted(pid, *facts).first)
            return true;
    }
    return false;
}

template <class Wanted>
std::vector<Leftover> collect(Wanted wanted, std::chrono::milliseconds patience, bool every_thread, bool take_hold) {
    // A sweep with nothing to collect, as after most runs, takes no hold:
    // it keeps no other run from starting its tool.
    if (take_hold && !any_wanted(wanted, every_thread))
        return {};
    CollectionLocks locks(take_hold);
    std::vector<Leftover> found;
    std::map<pid_t, std::size_t> named;  // pid -> its place in `found`
    const Clock::time_point until = Clock::now() + patience;
    for (;;) {
        const bool out_of_time = Clock::now() >= until;
        std::vector<pid_t> ended;
        std::vector<pid_t> live;
        for (pid_t pid : children_of_this_process(every_thread)) {
            if (started_children().count(pid) != 0 || claimed().count(pid) != 0 || unkillable().count(pid) != 0)
                continue;
            const std::optional<ProcessFacts> facts = facts_of(pid);
            if (!facts)
                continue;
            const auto [take, traced] = wanted(pid, *facts);
            if (!take)
                continue;
            if (facts->zombie) {
                ended.push_back(pid);
                continue;
            }
            live.push_back(pid);
            if (named.emplace(pid, found.size()).second)
                found.push_back(describe(pid, traced));
        }
        if (ended.empty() && live.empty())
            break;
        for (pid_t pid : live)
            ::kill(pid, SIGSTOP);
        for (pid_t pid : live) {
            if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
                found[named[pid]].problem = "cannot kill it: " + error_text(errno);
        }
        // Each is this process's unreaped child, so its pid cannot pass to
        // another process while it is claimed; no other collection takes it.
        // A process shown as a zombie may take a moment more to be reapable:
        // it is waited for as well.
        std::vector<std::pair<pid_t, std::unique_ptr<ExitWatch>>> waits;
        for (const std::vector<pid_t>* pids : {&ended, &live}) {
            for (pid_t pid : *pids) {
                claimed().insert(pid);
                waits.emplace_back(pid, std::make_unique<ExitWatch>(pid));
            }
        }
        locks.release();
        // Each round's kills get the whole patience: a sweep that took long
        // to stop a fast chain must not call its last links unkillable.
        const Clock::time_point killed_until = Clock::now() + patience;
        std::vector<pid_t> reapable;
        std::vector<pid_t> stuck;
        for (auto& [pid, watch] : waits) {
            if (wait_for_end(pid, watch.get(), killed_until))
                reapable.push_back(pid);
            else
                stuck.push_back(pid);
        }
        waits.clear();
        locks.retake();
        for (pid_t pid : reapable) {
            const pid_t reaped = retry_on_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); });
            if (reaped == pid || (reaped < 0 && errno == ECHILD))
                being_stopped().erase(pid);
            claimed().erase(pid);
        }
        for (pid_t pid : stuck) {
            claimed().erase(pid);
            const auto place = named.find(pid);
            if (place == named.end())
                continue;  // a zombie not yet reapable: the next round looks again
            unkillable().insert(pid);
            Leftover& leftover = found[place->second];
            if (leftover.problem.empty())
                leftover.problem = unkillable_problem(patience);
        }
        if (out_of_time)
            break;
    }
    return found;
}

// Without a reaper, what a run left is found among all processes: those
// still in the tool's session or process group, and, where the system shows
// other processes' environments, those that carry the run's variables. They
// are not this process's children, so they are killed, not reaped.
//
// Runs that share a home carry the same variables: another run's tool, and
// what is still in its session or group, is that run's and is left alone.
// No child starts meanwhile, so none is seen before it is counted.
// Whether `pid`, not this process's child, is a live process that `run`
// left: under the bookkeeping.
bool left_by(pid_t pid, const RunIdentity& run) {
    if (pid == run.leader || pid == ::getpid() || started_children().count(pid) != 0)
        return false;
    const std::optional<ProcessFacts> facts = facts_of(pid);
    if (!facts || facts->zombie)
        return false;
    const bool another_runs = std::any_of(active_runs().begin(), active_runs().end(), [&](const RunIdentity* other) {
        return other != &run && (facts->session == other->leader || facts->group == other->leader);
    });
    if (another_runs)
        return false;
    if (facts->session == run.leader || facts->group == run.leader)
        return true;
    const std::string environ = framed_environment_of(pid);
    return !environ.empty() && environment_matches(environ, run.env);
}

std::vector<Leftover> signal_session(const RunIdentity& run, int signal) {
    // Most runs leave nothing: a first look under the bookkeeping alone lets
    // them end without the hold, which keeps every other run from starting
    // its tool. A child being started may look like a leftover here (it is
    // not yet counted as started); the look only ever errs towards the sweep.
    {
        std::lock_guard lock(bookkeeping);
        const std::vector<pid_t> pids = all_processes();
        if (std::none_of(pids.begin(), pids.end(), [&](pid_t pid) { return left_by(pid, run); }))
            return {};
    }
    CollectionLocks locks(true);
    std::vector<Leftover> found;
    for (pid_t pid : all_processes()) {
        if (!left_by(pid, run))
            continue;
        Leftover leftover = describe(pid, true);
        if (::kill(pid, signal) != 0 && errno != ESRCH && signal == SIGKILL)
            leftover.problem = "cannot kill it: " + error_text(errno);
        found.push_back(std::move(leftover));
    }
    return found;
}

}  // namespace

bool shield_from_tools() noexcept { return refuse_inspection(); }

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
    std::erase_if(being_stopped(), [this](const auto& entry) { return entry.second == &identity_; });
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
        being_stopped()[pid] = &identity_;
        signalled.push_back(std::move(leftover));
    }
    return signalled;
}

namespace {

// Whether the tool's group can hold no process but its ended leader, known
// without listing every process: with a reaper, once the whole tool has
// ended its children came back to this process, so a group member is one
// of them or below one. None adopted, none in the group.
bool group_surely_empty(pid_t leader) {
    if (!adopting.load())
        return false;
    const std::optional<ProcessFacts> tool = facts_of(leader);
    if (tool && !tool->zombie)
        return false;
    const auto none_adopted = [] {
        std::lock_guard lock(bookkeeping);
        const std::vector<pid_t> children = children_of_this_process(true);
        return std::all_of(children.begin(), children.end(),
                           [](pid_t pid) { return started_children().count(pid) != 0; });
    };
    if (none_adopted())
        return true;
    // Another run's tool being started is a child not yet counted as
    // started. Most children not counted are that, and listing every
    // process for them costs more than waiting out the starts: with no
    // start under way, a child not counted is one adopted.
    const auto no_creation = hold_cleanups_exclusively();
    return none_adopted();
}

}  // namespace

std::vector<Leftover> ActiveRun::name_group() const {
    std::vector<Leftover> members;
    if (group_surely_empty(identity_.leader))
        return members;
    for (pid_t pid : all_processes()) {
        if (pid == identity_.leader)
            continue;
        const std::optional<ProcessFacts> facts = facts_of(pid);
        if (facts && !facts->zombie && facts->group == identity_.leader)
            members.push_back(describe(pid, true));
    }
    return members;
}

std::vector<Leftover> ActiveRun::collect_leftovers(std::chrono::milliseconds patience) {
    if (!adopting.load())
        return signal_session(identity_, SIGKILL);
    return collect(
        [this](pid_t pid, const ProcessFacts& facts) {
            const RunIdentity* owner = owner_of(pid, facts);
            return std::pair{owner == nullptr || owner == &identity_, owner != nullptr};
        },
        patience, false, true);
}

namespace {

// For a stop at once, which holds the clean-ups itself.
std::vector<Leftover> collect_all_held(std::chrono::milliseconds patience) {
    if (!adopting.load())
        return {};
    return collect([](pid_t, const ProcessFacts&) { return std::pair{true, false}; }, patience, true, false);
}

}  // namespace

std::vector<Leftover> collect_all_leftovers(std::chrono::milliseconds patience) {
    if (!adopting.load())
        return {};
    return collect([](pid_t, const ProcessFacts&) { return std::pair{true, false}; }, patience, true, true);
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
