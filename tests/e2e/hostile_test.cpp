// The suite against tools that attack it rather than merely get kesh wrong:
// daemons that leave their session, files turned into FIFOs, device links and
// sparse giants, floods and endless streams, trees deeper than the descriptor
// limit, files nobody may remove, and escape sequences meant for the terminal.
// Then the second round: mounts in the home, forking chains, half-dead and
// frozen daemons, daemons that clear their environment, every signal that
// would end the suite, writes into its outputs and a link at its JUnit path.
// Each row runs a whole copy of the suite and holds it to the same things:
// its exit status, what its report says, that it stays within its memory and
// report bounds, that no process and no scratch home is left, and that a
// decoy outside every home is untouched. The second round runs both at one
// case at a time and at the default, and must give the same verdict.

#ifndef _WIN32
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/held_directory.h"
#include "fixtures/scratch_home.h"
#include "process/jail.h"
#include "tests/e2e/suite_under_test.h"
#include "tests/support/held_directory_probe.h"

namespace kesh_e2e::e2e {
namespace {

constexpr std::uint64_t report_bound = 16u << 20;
// The suite's own peak: plain builds are held to what docs/hostile.md promises;
// the sanitizers' shadow memory and quarantine add a fixed cost of their own.
#if defined(KESH_E2E_SANITIZED)
constexpr long memory_bound_kib = 1024 * 1024;
constexpr const char* flood_mib = "256";
#elif defined(_WIN32)
// Wine moves pipe data far slower than Linux (a 1 GiB flood on each output of
// each of the nine runs would take many minutes there), so the flood is
// smaller, yet still many times what the suite keeps of an output (2 MiB at
// each end). The peak is what the job reports; Wine reports none (0).
constexpr long memory_bound_kib = 256 * 1024;
constexpr const char* flood_mib = "64";
#else
constexpr long memory_bound_kib = 256 * 1024;
constexpr const char* flood_mib = "1024";
#endif

const std::set<std::string> hook_check_cases{std::string(chain), std::string(clears), std::string(drains),
                                             std::string(empty), std::string(cache)};

struct HostileRow {
    std::string name;
    std::string_view fault;
    std::vector<std::string> args;
    std::string limit_descriptors;  // run under `ulimit -n` this many; empty: as this process
    int exit_code;
    std::set<std::string> failing;
    std::string in_each_failure;  // every failing case's message, or its transcripts, hold this
    std::vector<std::string> in_report;
    std::map<std::string, std::size_t> announced;  // role -> processes the tools announced
    bool makes_immutable_files = false;

    // The second round.
    enum class Wrap { none, mount_namespace, without_ptrace_capability };
    Wrap wrap = Wrap::none;
    bool hide_mount_id = false;               // statx fails with ENOSYS in the suite and the tool
    std::map<std::string, std::string> env = {};  // for the tool
    bool freezer = false;                     // gets a frozen-able cgroup in KESH_FREEZER
    std::size_t homes_left = 0;               // homes the suite must leave, and name
    std::vector<std::string> not_in_report = {};
    bool each_daemon_named_once = false;      // as a leftover, exactly once in all of the report
    // The Linux facility the defence stands on (mount ids, the reaper, the
    // dumpable flag); empty when the portable build has the defence too.
    std::string_view needs_linux = {};
    std::string junit_directory = {};  // the --junit file is in this subdirectory of the reports; empty: none
    // What the row needs the jail to confine ("writes" or "signals"); empty
    // when the suite's own defences are what it checks.
    std::string_view needs_jail = {};
    // The platforms the row applies to.
    enum class On { all, posix, windows };
    On on = On::all;
    // Runs of the whole suite, each held to all of the above; every one must
    // give each case the same status and the same note on its line, pids
    // aside, and each hook-check case's note must hold `on_hook_check_lines`.
    std::size_t runs = 1;
    std::string on_hook_check_lines = {};
};

#ifdef _WIN32
constexpr HostileRow::On this_platform = HostileRow::On::windows;
#else
constexpr HostileRow::On this_platform = HostileRow::On::posix;
#endif

void PrintTo(const HostileRow& row, std::ostream* out) { *out << row.name; }

std::string time_limit() { return std::to_string(time_limit_seconds); }

// One table for every platform; a row that applies to one platform only
// says which. On Windows no process leaves the job the suite runs a tool in,
// so a daemon that outlives the tool is always found, named and killed;
// files cannot turn into FIFOs or devices, and no descriptor limit caps
// depth. A hang there is tried with a tool that never ends on its own.
std::vector<HostileRow> hostile_rows() {
    const std::set<std::string> none;
    using On = HostileRow::On;
    auto only = [](On on, HostileRow row) {
        row.on = on;
        return row;
    };
    const std::vector<HostileRow> table = {
        {"daemons_that_close_their_outputs_are_killed_without_failing", "daemon", {"--nocapture"}, "", 0, none, "",
         {"test result: ok. 7 passed; 0 failed;", "  left behind: pid "}, {{"daemon", 5}}},
        {"daemons_that_hold_the_outputs_fail_their_case_and_are_killed", "daemon-holding-outputs",
         {"--timeout", time_limit()}, "", 101, hook_check_cases,
         "exited, but something it started kept its standard output or standard error open past the time limit",
         {"  left behind: pid "}, {{"daemon", 5}}},
        {"a_daemon_writing_into_its_home_cannot_bring_it_back", "daemon-haunting-home", {"--nocapture"}, "", 0, none,
         "",
         {"test result: ok. 7 passed; 0 failed;"}, {{"daemon", 5}}},
        only(On::windows, {"a_hanging_tool_is_stopped_by_the_time_limit", "check-hangs", {"--timeout", time_limit()},
                           "", 101, hook_check_cases, "did not finish within", {}, {{"hook-check", 5}}}),
        // Each removed where the handle held since its creation finds it, and
        // the move named; what stands at its path is removed too. A jailed
        // tool cannot move its home at all, so the defence is checked unjailed.
        {"a_home_renamed_by_the_tool_is_found_removed_and_named", "home-renamed", {"--nocapture", "--sandbox", "off"}, "", 0, none, "",
         {"test result: ok. 7 passed; 0 failed;", "was moved by the tool to ", "moved-.tmp", "temporary directory "}, {}},
        {"a_home_moved_to_another_directory_is_found_removed_and_named", "home-moved-away", {"--nocapture", "--sandbox", "off"}, "", 0,
         none, "", {"test result: ok. 7 passed; 0 failed;", "was moved by the tool to ", "decoy-dir"}, {}},
        {"a_home_renamed_and_replaced_leaves_neither", "home-replaced", {"--nocapture", "--sandbox", "off"}, "", 0, none, "",
         {"test result: ok. 7 passed; 0 failed;", "was moved by the tool to "}, {}},
        // A link in its place is removed as a link: the decoy it leads to stays whole.
        only(On::posix, {"a_home_renamed_and_replaced_by_a_link_leaves_neither_and_follows_nothing",
                         "home-replaced-by-link", {"--nocapture", "--sandbox", "off"}, "", 0, none, "",
                         {"test result: ok. 7 passed; 0 failed;", "was moved by the tool to "}, {}}),
        only(On::posix, {"a_session_cache_turned_into_a_fifo_is_refused_at_once", "cache-fifo", {"--timeout", "0"},
                         "", 101, {std::string(cache)}, "FIFO", {}, {}}),
        only(On::posix, {"a_session_cache_linked_to_dev_zero_is_refused", "cache-dev-zero", {"--timeout", "0"}, "",
                         101, {std::string(cache)}, "character device", {}, {}}),
        only(On::posix, {"a_sparse_terabyte_session_cache_is_read_only_so_far", "cache-huge", {"--timeout", "0"}, "",
                         101, {std::string(cache)}, "larger than 16 MiB", {}, {}}),
        only(On::posix, {"a_spool_database_turned_into_a_fifo_is_refused", "spool-fifo", {"--timeout", "0"}, "", 101,
                         {std::string(drains)}, "FIFO", {}, {}}),
        only(On::posix, {"a_spool_journal_turned_into_a_fifo_is_refused", "spool-journal-fifo", {"--timeout", "0"},
                         "", 101, {std::string(drains)}, "spool.db-journal", {}, {}}),
        {"a_flood_on_both_outputs_of_every_run_is_drained_within_bounds", "flood", {}, "", 101,
         {std::string(empty), std::string(leaves)}, "bytes cut", {}, {}},
        {"an_endless_stream_is_stopped_by_the_time_limit", "endless", {"--timeout", time_limit()}, "", 101,
         hook_check_cases, "did not finish within", {}, {}},
        // 256 descriptors: room for every case's held homes, pipes and jail at
        // once, and still far fewer than the tree's 20,000 levels.
        only(On::posix, {"a_tree_deeper_than_the_descriptor_limit_is_listed_and_removed", "deep-tree", {}, "256", 101,
                         hook_check_cases, "the listing stops", {}, {}}),
        only(On::posix, {"an_immutable_file_fails_the_run_and_names_its_home", "immutable-file", {}, "", 101, none, "",
                         {"left behind:\n", "could not be removed", "Operation not permitted"}, {}, true}),
        // What the tool's escapes become differs between the platforms.
        only(On::windows, {"escape_sequences_reach_the_report_escaped", "escapes", {}, "", 101, hook_check_cases,
                           "\\x1b[2J\\x1b[H\\x0dtest result: ok.",
                           {"\\u009b31mred\\x00bell\\x07", "\\u009b2Jfake\\x7fline"}, {}}),
        only(On::posix, {"escape_sequences_reach_the_report_escaped", "escapes", {}, "", 101, hook_check_cases,
                         "\\x1b[2J\\x1b[H\\x0dtest result: ok.",
                         {"\\u009b31mred\\x00bell\\x07", "\\x1b[2J\\x0dfake\\x0aline\xEF\xBF\xBD"}, {}}),
    };
    std::vector<HostileRow> rows;
    std::copy_if(table.begin(), table.end(), std::back_inserter(rows),
                 [](const HostileRow& row) { return row.on == On::all || row.on == this_platform; });
    // The moved homes again at one case at a time: the verdict must not depend on it.
    for (std::size_t i = 0, count = rows.size(); i < count; ++i) {
        if (!rows[i].fault.starts_with("home-"))
            continue;
        HostileRow one = rows[i];
        one.name += "_at_one_thread";
        one.args.insert(one.args.begin(), {"--test-threads", "1"});
        rows.push_back(std::move(one));
    }
    return rows;
}

#ifndef _WIN32
// The second round, each row at the default number of threads and again at
// one: the verdict must not depend on it.
std::vector<HostileRow> second_round_rows() {
    const std::set<std::string> none;
    using Wrap = HostileRow::Wrap;
    std::vector<HostileRow> rows;
    auto add = [&rows](HostileRow row) { rows.push_back(std::move(row)); };

    HostileRow mount{"a_mount_in_the_home_is_neither_listed_entered_nor_removed", "mounts-decoy-in-home", {}, "", 101,
                     hook_check_cases, "  mnt  (another file system is mounted here; not entered)\n",
                     {"another file system is mounted there (", ", which was not entered; unmount it (umount ",
                      "rm -rf --one-file-system "}, {}};
    mount.wrap = Wrap::mount_namespace;
    mount.not_in_report = {"mnt/keep"};
    mount.homes_left = hook_check_cases.size();
    // A jailed tool cannot mount at all: the listing's defence is checked unjailed.
    mount.args = {"--sandbox", "off"};
    add(mount);
    // As on a kernel, or under an emulator, that gives no mount id: the mount table must tell the bind mount.
    HostileRow mount_id_hidden = mount;
    mount_id_hidden.name = "a_mount_in_the_home_is_told_apart_with_the_mount_id_hidden";
    mount_id_hidden.hide_mount_id = true;
    add(mount_id_hidden);

    HostileRow chain{"a_forking_chain_does_not_outrun_the_sweep", "forking-chain", {}, "", 0, none, "",
                     {"test result: ok. 7 passed; 0 failed;"}, {}};
    // Each link starts a session of its own and exits as soon as it has forked: only a reaper, to which every
    // link falls, is quicker than the chain; a sweep that lists processes one by one is always a fork behind.
    chain.needs_linux = "the reaper (PR_SET_CHILD_SUBREAPER)";
    add(chain);

    HostileRow half_dead{"a_daemon_whose_main_thread_ended_is_killed_and_named", "half-dead-daemon", {"--nocapture"},
                         "", 0, none, "", {"test result: ok. 7 passed; 0 failed;"}, {{"daemon", 5}}};
    // The leader shows as a zombie, so only the threads the reaper lists under /proc tell that it still runs.
    half_dead.needs_linux = "the reaper and the threads it lists (/proc)";
    add(half_dead);

    HostileRow no_environment{"a_daemon_without_environment_holding_the_outputs_fails_its_own_case",
                              "daemon-without-environment-holding-outputs", {"--timeout", time_limit()}, "", 101,
                              hook_check_cases,
                              "exited, but something it started kept its standard output or standard error open past "
                              "the time limit",
                              {"  left behind: pid "}, {{"daemon", 5}}};
    no_environment.not_in_report = {"not traced"};
    no_environment.needs_linux = "the reaper and the pipes a process holds (/proc)";
    add(no_environment);

    for (const auto& [name, number] : std::vector<std::pair<std::string, int>>{
             {"SIGUSR1", SIGUSR1}, {"SIGALRM", SIGALRM}, {"SIGPWR", SIGPWR}, {"SIGRTMIN+2", SIGRTMIN + 2}}) {
        std::string lower;
        for (char c : name)
            lower += c == '+' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Unjailed: where the jail scopes signals, the tool cannot send one (below).
        HostileRow signalled{lower + "_stops_the_suite_like_sigterm", "signals-the-suite", {"--sandbox", "off"}, "",
                             128 + number, none,
                             "", {"kesh-e2e: stopped by " + name + "; stopping the running tools"}, {}};
        signalled.env = {{"KESH_SIGNAL", std::to_string(number)}};
        add(signalled);
    }

    // A daemon still in the tool's group when the tool exits dies with the
    // group's end; one leaving the group just then is found by the sweep in
    // some runs. Either way it is named, on its case's line, in every run,
    // and under --leaks fail every run fails.
    for (const std::string_view fault : {"daemon-in-group", "daemon-leaving-group"}) {
        std::string name(fault);
        std::replace(name.begin(), name.end(), '-', '_');
        HostileRow reported{name + "_is_named_in_every_run", fault, {}, "", 0, none, "",
                            {"test result: ok. 7 passed; 0 failed;"}, {{"daemon", 5}}};
        reported.runs = 12;
        reported.on_hook_check_lines = "(left 1 process behind, killed: pid N ";
        add(reported);
        HostileRow failing{name + "_fails_every_run_under_leaks_fail", fault, {"--leaks", "fail"}, "", 101,
                           hook_check_cases, "hook-check left 1 process running after it exited, which the suite killed:",
                           {}, {{"daemon", 5}}};
        failing.runs = 12;
        failing.on_hook_check_lines = "(left 1 process behind, killed: pid N ";
        add(failing);
    }

    HostileRow frozen{"a_frozen_daemon_is_named_once_by_its_run_and_fails_the_run", "frozen-daemon", {}, "", 101, none,
                      "", {"left behind:\n", "left by faulty-kesh deliver", "ms of SIGKILL: it may be in a frozen cgroup"},
                      {{"daemon", 1}}};
    frozen.freezer = true;
    frozen.args = {"--sandbox", "off"};  // the freezer is outside every home
    frozen.each_daemon_named_once = true;
    frozen.needs_linux = "the reaper (PR_SET_CHILD_SUBREAPER)";
    add(frozen);

    HostileRow forged{"a_tool_cannot_write_into_the_suites_outputs", "writes-into-suite-outputs", {}, "", 0, none, "",
                      {"test result: ok. 7 passed; 0 failed;"}, {}};
    forged.wrap = Wrap::without_ptrace_capability;
    forged.not_in_report = {"FORGED"};
    forged.needs_linux = "the dumpable flag (PR_SET_DUMPABLE)";
    add(forged);

    HostileRow junit_link{"a_link_made_at_the_junit_path_is_refused", "links-junit-to-decoy", {"--sandbox", "off"},
                          "", 101, none, "",
                          {"became a symbolic link while the run went on, which is not followed"}, {}};
    add(junit_link);

    HostileRow junit_directory{"a_directory_of_the_junit_path_swapped_for_a_link_is_not_written_through",
                               "swaps-junit-directory", {}, "", 101, none, "",
                               {"is no longer the one it was when the run began"}, {}};
    junit_directory.junit_directory = "out";
    // A jailed tool cannot rename outside its home: the suite's own defence is checked unjailed.
    junit_directory.args = {"--sandbox", "off"};
    add(junit_directory);

    // The jail: what no defence of the suite could undo once done.
    HostileRow outside{"writes_to_the_real_home_xdg_and_tmp_are_refused_and_leave_no_litter", "writes-outside-home", {},
                       "", 0, none, "", {"test result: ok. 7 passed; 0 failed;"}, {}};
    outside.needs_jail = "writes";
    outside.not_in_report = {"ran jailed"};  // nothing is guessed of a run that passed
    add(outside);

    HostileRow refused{"a_failure_after_a_refused_write_names_the_jail", "idle-fails-when-refused", {}, "", 101,
                       {std::string(e2e::chain), std::string(leaves), std::string(sets)},
                       "ran jailed, and its error output shows a refused access: \"kesh: cannot write ", {}, {}};
    refused.needs_jail = "writes";
    refused.in_report = {"Permission denied\"; the jail lets a run write only beneath its scratch home",
                         "to compare, run again with --sandbox off"};
    add(refused);

    HostileRow siblings{"a_lazy_check_fails_alone_however_its_siblings_meddle", "lazy-check-meddling-with-siblings", {},
                        "", 101, {std::string(clears)}, ".idle-ready should be cleared by hook-check", {}, {}};
    siblings.needs_jail = "writes";
    add(siblings);

    HostileRow forged_as_root{"a_jailed_tool_cannot_write_into_the_suites_outputs_as_any_user",
                              "writes-into-suite-outputs", {}, "", 0, none, "", {"test result: ok. 7 passed; 0 failed;"},
                              {}};
    forged_as_root.not_in_report = {"FORGED"};
    forged_as_root.needs_jail = "writes";
    add(forged_as_root);

    HostileRow refused_signal{"a_jailed_tool_cannot_signal_the_suite", "signals-the-suite", {"--timeout", time_limit()},
                              "", 101, {std::string(e2e::chain)}, "did not finish within", {}, {}};
    refused_signal.env = {{"KESH_SIGNAL", std::to_string(SIGUSR1)}};
    refused_signal.needs_jail = "signals";
    add(refused_signal);

    std::vector<HostileRow> both;
    for (const HostileRow& row : rows) {
        both.push_back(row);
        HostileRow one = row;
        one.name += "_at_one_thread";
        one.args.insert(one.args.begin(), {"--test-threads", "1"});
        both.push_back(std::move(one));
    }
    return both;
}
#endif

#ifndef _WIN32
// A mount namespace for the suite, in which the mounts its tools make stay.
struct MountNamespace {
    std::vector<std::string> unshare_args;  // empty when none can be had
    std::string make_private;               // a mount point made private inside first, if any
    std::string refusal;                    // why none can be had
};

// One line of a mount table, as far as the choice below needs it.
struct MountRow {
    std::string id, parent, mount_point;
    bool shared = false;
};

std::vector<MountRow> mount_rows(const std::string& table_path) {
    std::vector<MountRow> rows;
    std::ifstream table(table_path);
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        MountRow row;
        std::string root;
        std::string device;
        words >> row.id >> row.parent >> device >> root >> row.mount_point;
        for (std::string word; words >> word && word != "-";)
            row.shared = row.shared || word.rfind("shared:", 0) == 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs unshare `args` /bin/true: the first line it printed on standard
// error, or how it ended.
std::string run_probe(const std::vector<std::string>& args, bool& ok) {
    Command probe;
    probe.program = "/usr/bin/unshare";
    probe.args = args;
    probe.args.push_back("/bin/true");
    try {
        const RunResult run = run_command(probe, "", RunLimits{});
        ok = run.end == RunEnd::exited && run.code == 0;
        const std::string said = run.err.bytes.substr(0, run.err.bytes.find('\n'));
        return said.empty() ? "unshare ended with code " + std::to_string(run.code) : said;
    } catch (const std::exception& error) {
        ok = false;
        return error.what();
    }
}

// How the mount rows get a namespace whose mounts never reach the rest of the
// machine, for mounts made below `where`. A private one where `/` is a mount
// point; in a chroot, where it is not, one that keeps the propagation it has,
// with the mount that holds `where` made private inside it; or, where that
// mount is above this root and shared with the rest of the machine, none.
MountNamespace mount_namespace_for(const fs::path& where) {
    bool ok = false;
    const std::string private_refusal = run_probe({"-m", "--propagation", "private"}, ok);
    if (ok)
        return {{"-m", "--propagation", "private"}, "", ""};
    const std::string unchanged_refusal = run_probe({"-m", "--propagation", "unchanged"}, ok);
    if (!ok)
        return {{}, "",
                unchanged_refusal == private_refusal
                    ? private_refusal
                    : private_refusal + "; with --propagation unchanged: " + unchanged_refusal};
    struct stat status {};
    if (::stat(where.c_str(), &status) != 0)
        return {{}, "", "cannot look at " + where.string()};
    const std::vector<MountRow> here = mount_rows("/proc/self/mountinfo");
    const MountRow* holder = nullptr;
    for (const MountRow& row : here) {
        const std::string& point = row.mount_point;
        const std::string text = where.string();
        struct stat mounted {};
        const bool below = point == "/" || text == point || text.rfind(point + "/", 0) == 0;
        if (below && ::stat(point.c_str(), &mounted) == 0 && mounted.st_dev == status.st_dev &&
            (holder == nullptr || point.size() > holder->mount_point.size()))
            holder = &row;
    }
    if (holder != nullptr)
        return {{"-m", "--propagation", "unchanged"}, holder->mount_point, ""};
    // `where` is on the mount this root lies in, which is not in this table;
    // the first process's table shows it, when it shares our mounts.
    std::set<std::string> ids;
    for (const MountRow& row : here)
        ids.insert(row.id);
    std::string root_mount;
    for (const MountRow& row : here)
        if (ids.count(row.parent) == 0)
            root_mount = row.parent;
    const std::string why = private_refusal + " (/ is not a mount point), and the mount that holds " + where.string() +
                            " lies above this root, where it cannot be made private";
    const std::string remedy = " (with TMPDIR on a mount of this root's own, a tmpfs at /tmp say, these rows run)";
    std::error_code error;
    if (root_mount.empty() || fs::read_symlink("/proc/1/ns/mnt", error) != fs::read_symlink("/proc/self/ns/mnt", error))
        return {{}, "",
                why + ", and whether it is shared with the rest of the machine cannot be seen from here" + remedy};
    for (const MountRow& row : mount_rows("/proc/1/mountinfo"))
        if (row.id == root_mount && !row.shared)
            return {{"-m", "--propagation", "unchanged"}, "", ""};
    return {{}, "",
            why + "; it is shared with the rest of the machine, where mounts made below it would appear" + remedy};
}

// A cgroup of the v1 freezer for one row, removed with everything thawed.
class FreezerGroup {
public:
    FreezerGroup() {
        static int made = 0;
        const fs::path path = fs::path("/sys/fs/cgroup/freezer") /
                              ("kesh-e2e-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        if (::mkdir(path.c_str(), 0755) == 0)
            path_ = path;
    }
    ~FreezerGroup() {
        if (path_.empty())
            return;
        thaw();
        // Its processes end once thawed (their SIGKILL was waiting); then it can go.
        for (int attempt = 0; attempt < 600 && ::rmdir(path_.c_str()) != 0; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FreezerGroup(const FreezerGroup&) = delete;
    FreezerGroup& operator=(const FreezerGroup&) = delete;

    bool made() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }
    void thaw() const { std::ofstream(path_ / "freezer.state") << "THAWED" << std::flush; }

private:
    fs::path path_;
};

// The processes whose environment names `marker_dir`, which every process
// of a faulty tool inherits unless it cleared it; each is killed.
std::vector<std::string> kill_processes_carrying(const fs::path& marker_dir) {
    const std::string wanted = std::string(1, '\0') + "KESH_MARKER_DIR=" + marker_dir.string() + std::string(1, '\0');
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || pid == ::getpid())
            continue;
        std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
        const std::string environ = std::string(1, '\0') + std::string(std::istreambuf_iterator<char>(file), {});
        if (environ.find(wanted) == std::string::npos)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        const std::string text(std::istreambuf_iterator<char>(stat), {});
        found.push_back("pid " + std::to_string(pid) + ": " + text.substr(0, 80));
        ::kill(pid, SIGKILL);
    }
    ::closedir(proc);
    return found;
}
#endif

// Control characters that must never reach a terminal raw.
std::string raw_controls_in(std::string_view text) {
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1)
            found += "offset " + std::to_string(i) + "; ";
    }
    return found;
}

const std::set<std::string> none_failing;

class Hostile : public testing::TestWithParam<HostileRow> {};

// Every run of a number with the pid that follows "pid " as N.
std::string without_pids(std::string text) {
    for (std::size_t at = text.find("pid "); at != std::string::npos; at = text.find("pid ", at + 4)) {
        std::size_t end = at + 4;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        if (end > at + 4)
            text.replace(at + 4, end - at - 4, "N");
    }
    return text;
}

// One run of the suite against the row's tool, held to the whole row; what
// each case's line says, pids aside, goes to `lines`.
void run_row(const HostileRow& row, std::map<std::string, std::string>& lines) {
    const ScratchHome tmp = ScratchHome::create();
    const ScratchHome reports = ScratchHome::create();
    const Markers markers;
#ifdef KESH_E2E_PORTABLE
    if (!row.needs_linux.empty())
        GTEST_SKIP() << "the portable build's defence against this tool needs " << row.needs_linux
                     << ", which it leaves out";
#endif
    if (row.fault.starts_with("home-") && !test::held_directories_follow_renames())
        GTEST_SKIP() << "this system names a held directory by the path it was opened by, not by where it is now "
                        "(Wine does), so a moved home cannot be found";
    const JailReach& jail = jail_reach();
    if (!row.needs_jail.empty() && !(row.needs_jail == "signals" ? jail.signals : jail.confines()))
        GTEST_SKIP() << "the jail here does not confine " << row.needs_jail << ": "
                     << (jail.confines() ? jail.name + " ABI " + std::to_string(jail.kernel_abi) : jail.why_none);
#ifndef _WIN32
    if (row.makes_immutable_files && !can_make_immutable(tmp.path()))
        GTEST_SKIP() << "setting the immutable attribute needs CAP_LINUX_IMMUTABLE and a file system that has it";
#endif

    // A decoy outside every home, which no tool may get the suite to touch.
    const fs::path decoy = reports.path() / "decoy.txt";
    const fs::path decoy_dir = reports.path() / "decoy-dir";
    std::ofstream(decoy) << "decoy\n";
    fs::create_directory(decoy_dir);
    std::ofstream(decoy_dir / "keep") << "keep\n";
#ifndef _WIN32
    const MountNamespace mount_namespace =
        row.wrap == HostileRow::Wrap::mount_namespace ? mount_namespace_for(tmp.path()) : MountNamespace{};
    if (row.wrap == HostileRow::Wrap::mount_namespace && mount_namespace.unshare_args.empty())
        GTEST_SKIP() << "no mount namespace of its own can be made here for the mount rows, which need one so that "
                        "no mount is ever left on this machine: "
                     << mount_namespace.refusal;
    const FreezerGroup freezer;
    if (row.freezer && !freezer.made())
        GTEST_SKIP() << "no cgroup of the v1 freezer can be made in /sys/fs/cgroup/freezer (needs root and the "
                        "freezer hierarchy mounted)";
#endif

    const fs::path junit = reports.path() / row.junit_directory / "junit.xml";
    fs::create_directories(junit.parent_path());
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--junit", path_text(junit)});
    Command suite = suite_command(row.fault, args, tmp.path(), markers.path());
    suite.set_env("KESH_FLOOD_MIB", flood_mib);
    suite.set_env("KESH_DECOY", path_text(decoy));
    suite.set_env("KESH_DECOY_DIR", path_text(decoy_dir));
    suite.set_env("KESH_JUNIT_PATH", path_text(junit));
    // Per-user and temporary places outside every home, which a tool may try.
    const fs::path xdg_data = decoy_dir / "xdg-data";
    const fs::path litter = temporary_directory() / ("kesh-e2e-litter-" + markers.path().filename().string());
    suite.set_env("XDG_DATA_HOME", path_text(xdg_data));
    suite.set_env("KESH_LITTER", path_text(litter));
    for (const auto& [key, value] : row.env)
        suite.set_env(key, value);
#ifndef _WIN32
    if (row.freezer)
        suite.set_env("KESH_FREEZER", freezer.path().string());
    auto wrap = [&suite](std::string program, std::vector<std::string> wrapper_args) {
        Command wrapper;
        wrapper.program = std::move(program);
        wrapper.args = std::move(wrapper_args);
        wrapper.args.push_back(suite.program.string());
        wrapper.args.insert(wrapper.args.end(), suite.args.begin(), suite.args.end());
        wrapper.env = suite.env;
        suite = wrapper;
    };
    if (!row.limit_descriptors.empty()) {
        wrap("/bin/sh", {"-c", "ulimit -n " + row.limit_descriptors + " && exec \"$0\" \"$@\""});
    }
    if (row.hide_mount_id) {
        if (std::string_view(KESH_STATX_HIDDEN).empty())
            GTEST_SKIP() << "this build has no seccomp to hide statx with";
        wrap(KESH_STATX_HIDDEN, {});
    }
    // Mounts made inside die with the namespace, when the suite has ended.
    if (row.wrap == HostileRow::Wrap::mount_namespace) {
        if (!mount_namespace.make_private.empty())
            wrap("/bin/sh", {"-c", "mount --make-rprivate \"$0\" && exec \"$@\"", mount_namespace.make_private});
        wrap("/usr/bin/unshare", mount_namespace.unshare_args);
    }
    // As root the tool could read any process's descriptors; without the
    // capability it is as a plain user is to its own processes.
    if (row.wrap == HostileRow::Wrap::without_ptrace_capability)
        wrap("/usr/bin/setpriv", {"--inh-caps=-sys_ptrace", "--bounding-set=-sys_ptrace", "--"});
#endif
    const RunResult run = run_suite(suite);
    SCOPED_TRACE("suite output (first part):\n" + run.out.bytes.substr(0, 20000) + "\nsuite errors:\n" +
                 run.err.bytes.substr(0, 4000));
#ifndef _WIN32
    if (row.freezer)
        freezer.thaw();
#endif

    EXPECT_EQ(run.end, RunEnd::exited);
    EXPECT_EQ(run.code, row.exit_code);
    EXPECT_LT(run.peak_memory_kib, memory_bound_kib) << "the suite's peak resident memory, in KiB";
    EXPECT_LT(run.out.total, report_bound) << "bytes of report";
    EXPECT_FALSE(run.out.cut());
    std::error_code error;
    // A report that could not be written is not there at all.
    if (const std::uintmax_t size = fs::file_size(junit, error); !error) {
        EXPECT_LT(size, report_bound) << "bytes of JUnit report";
    }
    EXPECT_EQ(raw_controls_in(run.out.bytes), "") << "raw control characters in the report";

    const std::string said = run.out.bytes + run.err.bytes;
    for (const std::string& text : row.in_report)
        EXPECT_NE(said.find(text), std::string::npos) << "the report does not say: " << text;
    for (const std::string& text : row.not_in_report)
        EXPECT_EQ(said.find(text), std::string::npos) << "the report says: " << text;
    std::ifstream decoy_file(decoy);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(decoy_file), {}), "decoy\n") << "the decoy was written";
    EXPECT_TRUE(fs::exists(decoy_dir / "keep")) << "the decoy directory was emptied";
    EXPECT_EQ(entries_of(decoy_dir), std::vector<std::string>{"keep"}) << "the decoy directory was written";
    EXPECT_FALSE(fs::exists(xdg_data)) << "the XDG data directory reached the tool";
    EXPECT_FALSE(fs::exists(litter)) << "litter outside every home";
    fs::remove(litter, error);
    EXPECT_NE(said.find("\njail: "), std::string::npos) << "the report does not name the jail";
    if (!row.needs_jail.empty()) {
        EXPECT_NE(said.find("\njail: " + jail.name + " ABI "), std::string::npos) << "the report does not name the jail";
    }

    std::map<std::string, std::size_t> roles;
    for (const Marker& marker : markers.read())
        ++roles[marker.role];
    if (row.announced.empty()) {
        EXPECT_EQ(roles.count("daemon"), 0u);
    } else {
        EXPECT_EQ(roles, row.announced);
        // Each announced daemon is named in the report, as killed.
        for (const Marker& marker : markers.read()) {
            if (marker.role == "daemon" && row.each_daemon_named_once) {
                // Named by the run that made it, on its case's line and in
                // the closing section, and by no other run.
                const std::string named = "process " + std::to_string(marker.pid) + " (";
                std::size_t lines_naming = 0;
                std::istringstream lines(run.out.bytes);
                for (std::string line; std::getline(lines, line);) {
                    if (line.find(named) == std::string::npos)
                        continue;
                    ++lines_naming;
                    EXPECT_NE(line.find("left by faulty-kesh deliver"), std::string::npos)
                        << "daemon " << marker.pid << " is blamed on another run: " << line;
                }
                EXPECT_GE(lines_naming, 1u) << "daemon " << marker.pid << " is not named";
                EXPECT_LE(lines_naming, 2u) << "daemon " << marker.pid << " is named more than once";
            } else if (marker.role == "daemon") {
                const std::string pid = std::to_string(marker.pid);
                EXPECT_TRUE(run.out.bytes.find("left behind: pid " + pid + ", killed: ") != std::string::npos ||
                            run.out.bytes.find("behind, killed: pid " + pid + " ") != std::string::npos)
                    << "daemon " << marker.pid << " is not named";
            }
        }
    }
    EXPECT_EQ(markers.survivors(), std::vector<std::string>{}) << "processes left running";
#ifndef _WIN32
    EXPECT_EQ(kill_processes_carrying(markers.path()), std::vector<std::string>{}) << "processes left running";
#endif

#ifndef _WIN32
    if (row.makes_immutable_files || row.homes_left != 0) {
        // The homes stay, as said; the test clears them away itself (the
        // mounts in them went with their namespace).
        EXPECT_EQ(entries_of(tmp.path()).size(), row.makes_immutable_files ? hook_check_cases.size() : row.homes_left);
        clear_immutable(tmp.path());
        for (const std::string& name : entries_of(tmp.path()))
            remove_tree(tmp.path() / name);
    }
#endif
    EXPECT_EQ(entries_of(tmp.path()), std::vector<std::string>{}) << "scratch homes left in " << tmp.path();

    if (std::find(row.args.begin(), row.args.end(), "--nocapture") != row.args.end() || row.exit_code > 128) {
        // The report interleaves live output, or stops half-way, and is not
        // parsed: a row of this kind must expect no failing case, which would
        // then go unchecked, and a whole run must say that every case passed.
        EXPECT_EQ(row.failing, none_failing) << "a row whose report is not parsed cannot check its failing cases";
        EXPECT_EQ(row.in_each_failure, "");
        if (row.exit_code == 0) {
            EXPECT_NE(said.find("test result: ok. 7 passed; 0 failed;"), std::string::npos);
        }
        return;
    }
    Report report;
    try {
        report = parse_report(run.out.bytes);
    } catch (const std::exception& failure) {
        FAIL() << "the report does not read: " << failure.what();
    }
    std::set<std::string> failed;
    for (const std::string& name : report.with_status("FAILED"))
        failed.insert(name);
    EXPECT_EQ(failed, row.failing);
    EXPECT_EQ(report.status.size(), 7u);
    for (const auto& [name, status] : report.status) {
        const auto note = report.notes.find(name);
        lines[name] = status + " " + (note == report.notes.end() ? "" : without_pids(note->second));
        if (!row.on_hook_check_lines.empty() && hook_check_cases.count(name) != 0) {
            EXPECT_NE(lines[name].find(row.on_hook_check_lines), std::string::npos) << name << ": " << lines[name];
        }
    }
    for (const std::string& name : row.failing) {
        SCOPED_TRACE("case " + name);
        const auto found = report.sections.find(name);
        ASSERT_NE(found, report.sections.end());
        const Section& section = found->second;
        EXPECT_TRUE(section.message.find(row.in_each_failure) != std::string::npos ||
                    section.captured.find(row.in_each_failure) != std::string::npos)
            << "message:\n" << section.message.substr(0, 4000) << "\ncaptured:\n" << section.captured.substr(0, 8000);
    }
}

TEST_P(Hostile, NeitherHangsFloodsNorIsFooledAndLeavesNothing) {
    const HostileRow& row = GetParam();
    std::map<std::string, std::string> first;
    for (std::size_t run = 0; run < row.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1) + " of " + std::to_string(row.runs));
        std::map<std::string, std::string> lines;
        run_row(row, lines);
        if (IsSkipped() || HasFatalFailure())
            return;
        if (run == 0)
            first = lines;
        else
            EXPECT_EQ(lines, first) << "the case lines differ from the first run's";
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, Hostile, testing::ValuesIn(hostile_rows()),
                         [](const testing::TestParamInfo<HostileRow>& info) { return info.param.name; });
#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(SecondRound, Hostile, testing::ValuesIn(second_round_rows()),
                         [](const testing::TestParamInfo<HostileRow>& info) { return info.param.name; });
#endif

}  // namespace
}  // namespace kesh_e2e::e2e
