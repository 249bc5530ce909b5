// Many runs of the tool at once, for the stress checks. Each run is recorded
// apart from the case's output, so that a failed check shows the transcripts
// of the few runs its failure names rather than of hundreds; every run is
// still bounded by the case's limits, and what it leaves running is killed
// and reported as in any case.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "check/case_context.h"
#include "hook/hook_runner.h"

namespace kesh_e2e {

// The load and the schedule of sends of one stress check, from the run's
// --stress-scale and --stress-seed.
class StressPlan {
public:
    explicit StressPlan(std::string_view check);

    unsigned scale() const { return scale_; }
    std::uint64_t seed() const { return seed_; }
    // The generator of one stream of choices (one sender's pauses, the order
    // of hooks): the same seed gives the same choices, on every system.
    std::mt19937_64 stream(std::uint64_t number) const;
    // A pause of up to `most` microseconds, drawn from `stream`.
    static void pause(std::mt19937_64& stream, unsigned most);
    // What a failure says of the seed: the options that repeat the schedule.
    std::string rerun_hint() const;

private:
    std::string check_;
    unsigned scale_;
    std::uint64_t seed_;
    std::uint64_t mixed_;  // the seed mixed with the check's name
};

class ToolRuns {
public:
    // Records runs for the case running on this thread.
    ToolRuns();
    ToolRuns(const ToolRuns&) = delete;
    ToolRuns& operator=(const ToolRuns&) = delete;

    struct Delivered {
        std::size_t run = 0;
        bool accepted = false;  // exited 0; otherwise it refused the message with an exit code
        std::string err;        // its standard error
    };
    // Runs `kesh deliver AGENT SENDER` with `body` on its standard input. A
    // deliver that a signal ends fails the check, naming `token`.
    Delivered deliver(const std::filesystem::path& home, const std::string& agent, const std::string& sender,
                      std::string_view body, std::string_view token,
                      std::source_location where = std::source_location::current());

    struct Hooked {
        std::size_t run = 0;
        HookOutput output;
    };
    // Runs a hook for `session_id`; one that does not exit 0 fails the check.
    Hooked hook(const std::filesystem::path& home, Hook hook, const std::string& session_id,
                std::source_location where = std::source_location::current());

    // Runs body(0) .. body(count - 1) at once, each on a thread of its own
    // (body(0) on this one). The first failure in any of them makes
    // stopping() true, so the others end at their next run, and is thrown
    // again here once every thread has ended.
    void at_once(unsigned count, const std::function<void(unsigned)>& body);
    bool stopping() const { return stop_.load(); }

    // Puts the transcripts of `runs` (at most `limit` of them, each headed by
    // its number) in the case's output, for the failure that names them.
    void show(const std::vector<std::size_t>& runs, std::size_t limit = 4);

    // The first hook-check for `session_id` that started after run `run`
    // had ended (the one that should have handed over what `run` sent); 0
    // when there was none.
    std::size_t first_check_after(std::size_t run, const std::string& session_id) const;

private:
    template <class Body>
    auto recorded(std::string checked_session, Body body) -> std::pair<std::size_t, decltype(body())>;

    struct Record {
        std::string transcript;
        std::string checked_session;  // a hook-check's session; empty for other runs
        std::size_t started = 0;      // when, counted in starts and ends of runs
        std::size_t ended = 0;
    };

    CaseContext& owner_;
    CaseSettings quiet_;  // the case's settings, its output captured per run
    mutable std::mutex mutex_;
    std::vector<Record> records_;  // run n at n - 1
    std::size_t clock_ = 0;        // ticks at each start and end of a run
    std::size_t transcript_bytes_ = 0;  // kept in records_, up to a bound
    std::atomic<bool> stop_{false};
};

}  // namespace kesh_e2e
