/*
 * Runs the tool for the stress checks, from several threads at once, and keeps a numbered record
 * of each run so that a failure can show the runs it names. Both deliver() and hook() go through
 * recorded(), which runs the tool under a context of its own and then passes leaks, leftovers and
 * the transcript on to the check's case. The records and their clock are shared under one mutex. A
 * failing worker sets a stop flag for the other loops to poll, and at_once() joins its threads
 * before it rethrows. StressPlan derives repeatable random streams from the seed and the check's
 * name.
 */
#include "cases/stress_runs.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "check/check.h"
#include "process/transcript.h"

namespace kesh_e2e {
namespace {

// FNV-1a: a hash of the check's name that is the same on every system, so
// that a seed repeats the same schedule everywhere.
std::uint64_t name_hash(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed, and the
        // hash would differ between systems. The multiplication below wraps modulo 2^64, as
        // unsigned arithmetic defines.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string hook_name(Hook hook) { return hook == Hook::check ? "hook-check" : "hook-idle"; }

// The transcripts kept for a failure to show, in all: each is bounded, but a
// check at a large --stress-scale makes many thousands of runs.
constexpr std::size_t kept_transcript_bytes = std::size_t{32} << 20;

}  // namespace

// Mixing in the name gives checks that share a seed different schedules. mixed_ reads seed_, so
// seed_ must be declared before it in the class.
StressPlan::StressPlan(std::string_view check)
    : check_(check),
      scale_(this_case().settings().stress_scale),
      seed_(this_case().settings().stress_seed),
      mixed_(seed_ ^ name_hash(check)) {}

std::mt19937_64 StressPlan::stream(std::uint64_t number) const {
    // The same number gives the same sequence from its start again, so each worker needs its own.
    // The factor is odd, so distinct numbers yield distinct engine seeds even after wrapping.
    return std::mt19937_64(mixed_ + number * 0x9E3779B97F4A7C15ULL);
}

// Sleeps 0 to `most` microseconds, both ends included. The sum is made in 64 bits, since the
// largest unsigned plus one would otherwise wrap to a modulo by zero.
void StressPlan::pause(std::mt19937_64& stream, unsigned most) {
    // Drawn whether or not it is slept, so the choices that follow stay the same.
    const auto micros = static_cast<long long>(stream() % (std::uint64_t{most} + 1));
    if (micros > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

std::string StressPlan::rerun_hint() const {
    std::string hint = "the schedule of sends came from seed " + std::to_string(seed_) + "; --stress-seed " +
                       std::to_string(seed_);
    // The scale sets how many messages a check sends and so how many draws it makes; a rerun
    // without it would not follow the same schedule.
    if (scale_ != 1)
        hint += " --stress-scale " + std::to_string(scale_);
    return hint + " --exact " + check_ + " repeats it";
}

// Live output is turned off for the single runs, since lines of runs at once would mix; recorded()
// logs each finished transcript to the owner in one piece instead.
ToolRuns::ToolRuns() : owner_(this_case()), quiet_(owner_.settings()) { quiet_.live_output = nullptr; }

// The lock is held while a record is opened and closed but not while `body` runs, which is what
// lets runs overlap.
template <class Body>
auto ToolRuns::recorded(std::string checked_session, Body body) -> std::pair<std::size_t, decltype(body())> {
    std::size_t run = 0;
    {
        std::lock_guard lock(mutex_);
        // Starts and ends draw from one counter, so they can be compared: if run 1 starts at 1,
        // run 2 at 2, run 1 ends at 3 and run 3 starts at 4, only run 3 began after run 1 ended.
        // An end of 0 marks a run still open.
        records_.push_back({{}, std::move(checked_session), ++clock_, 0});
        run = records_.size();
    }
    CaseContext local(quiet_);
    // What the run left, and its record, reach the case whatever the run's end.
    auto keep = [&] {
        std::string text = local.captured();
        owner_.note_leaked(local.leaked());
        for (std::string& leftover : local.leftovers())
            owner_.note_leftover(std::move(leftover));
        if (owner_.settings().live_output != nullptr)
            owner_.log("run #" + std::to_string(run) + ":\n" + text);
        std::lock_guard lock(mutex_);
        // A transcript is kept whole or replaced by the note, never cut; after a large one was
        // turned away, a smaller one may still fit.
        if (transcript_bytes_ + text.size() <= kept_transcript_bytes) {
            transcript_bytes_ += text.size();
            records_[run - 1].transcript = std::move(text);
        } else {
            records_[run - 1].transcript = "(its transcript was not kept: the check's runs had filled the " +
                                           std::to_string(kept_transcript_bytes >> 20) + " MiB kept for them)\n";
        }
        records_[run - 1].ended = ++clock_;
    };
    try {
        CaseScope scope(local);
        auto result = body();
        keep();
        return {run, std::move(result)};
    } catch (...) {
        // keep() has to come before show(), which prints the stored transcript, empty until then.
        keep();
        stop_ = true;
        // The run that ended the check is shown with its failure.
        show({run});
        throw;
    }
}

ToolRuns::Delivered ToolRuns::deliver(const std::filesystem::path& home, const std::string& agent, const std::string& sender,
                              std::string_view body, std::string_view token, std::source_location where) {
    const auto [run, result] = recorded({}, [&] {
        Command command = tool_command(home);
        command.arg("deliver").arg(agent).arg(sender);
        return run_deliver(command, body, where);
    });
    // Only an end by signal fails the check here. A non-zero exit code is returned as not
    // accepted, and send() then tries again under a new name.
    if (result.end != RunEnd::exited) {
        show({run});
        fail("kesh deliver of " + std::string(token) + " to " + agent + " (run #" + std::to_string(run) +
                 ") was ended by " + signal_description(result.signal) + ", stderr: " +
                 format_message("{}", captured_text(result.err)),
             where);
    }
    return {run, result.code == 0, captured_text(result.err)};
}

ToolRuns::Hooked ToolRuns::hook(const std::filesystem::path& home, Hook hook, const std::string& session_id,
                                std::source_location where) {
    // Only a hook-check records its session, so that first_check_after() passes over idle hooks
    // and delivers.
    auto [run, output] = recorded(hook == Hook::check ? session_id : std::string(),
                                  [&] { return run_hook(tool_exe_path(), hook, home, session_id, where); });
    if (output.code != 0) {
        show({run});
        fail(hook_name(hook) + " for session " + session_id + " (run #" + std::to_string(run) + ") exited with code " +
                 std::to_string(output.code) + "; a hook must always exit 0, stderr: " +
                 format_message("{}", output.err),
             where);
    }
    return {run, std::move(output)};
}

// Worker 0 runs on the calling thread and the others on threads of their own: a count of 3 starts
// two threads.
void ToolRuns::at_once(unsigned count, const std::function<void(unsigned)>& body) {
    std::mutex mutex;
    std::exception_ptr first;
    auto guarded = [&](unsigned worker) {
        try {
            body(worker);
        } catch (...) {
            // An exception leaving a thread's function would end the whole process, so it is
            // caught here. The first one is kept for the caller and later ones are dropped.
            std::lock_guard lock(mutex);
            if (!first)
                first = std::current_exception();
            stop_ = true;
        }
    };
    std::vector<std::thread> threads;
    std::string no_thread;
    for (unsigned worker = 1; worker < count && no_thread.empty(); ++worker) {
        try {
            threads.emplace_back(guarded, worker);
        } catch (const std::system_error& error) {
            no_thread = error.what();
            stop_ = true;
        }
    }
    if (no_thread.empty())
        guarded(0);
    // Threads already started are joined even when a later one could not be, because destroying a
    // joinable std::thread terminates the process.
    for (std::thread& thread : threads)
        thread.join();
    if (first)
        std::rethrow_exception(first);
    if (!no_thread.empty())
        fail_setup("cannot start a thread for the check's runs at once (" + no_thread +
                       "); run fewer cases at once with --test-threads",
                   std::source_location::current());
}

// Numbers that match no record, such as 0, are skipped. With 5 runs and a limit of 3, the first
// three are looked up and the note says 2 more.
void ToolRuns::show(const std::vector<std::size_t>& runs, std::size_t limit) {
    if (owner_.settings().live_output != nullptr)
        return;  // printed as they happened
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < runs.size() && i < limit; ++i)
            if (runs[i] >= 1 && runs[i] <= records_.size())
                text += "run #" + std::to_string(runs[i]) + ":\n" + records_[runs[i] - 1].transcript;
        if (runs.size() > limit)
            text += "(" + std::to_string(runs.size() - limit) + " more runs that the failure names are not shown)\n";
    }
    owner_.log(text);
}

std::size_t ToolRuns::first_check_after(std::size_t run, const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    if (run < 1 || run > records_.size() || records_[run - 1].ended == 0)
        return 0;
    const std::size_t ended = records_[run - 1].ended;
    // Records stand in order of their start, so the search can begin just behind `run`, whose own
    // index is run - 1. A result of 0 means that no such run was found, and judge() then adds
    // nothing.
    for (std::size_t i = run; i < records_.size(); ++i)
        if (records_[i].checked_session == session_id && records_[i].started > ended)
            return i + 1;
    return 0;
}

}  // namespace kesh_e2e
