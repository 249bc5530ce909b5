// What a running case may reach besides its own locals: the program under
// test, the limits that apply to every run of it, and the case's captured
// output. The runner binds one context to each case thread; code outside a
// case sees a default context.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "check/shared_output.h"
#include "process/run_command.h"

namespace kesh_e2e {

// A minute per run of the tool, the suite's default.
inline RunLimits default_limits() {
    RunLimits limits;
    limits.timeout = std::chrono::seconds(60);
    return limits;
}

// What a process that a tool run left behind, and that the suite killed,
// does to the case: it is reported and the case still passes, or the case
// fails at the run that left it.
enum class LeakPolicy { report, fail };

// What the runner gives every case.
struct CaseSettings {
    // The program under test, as the command line or the build named it.
    std::filesystem::path tool;
    // Bounds on each run of it; `limits.cancel` is raised once the whole
    // run is being interrupted.
    RunLimits limits = default_limits();
    // With a stream, what the case logs goes there as it happens instead of
    // being captured.
    SharedOutput* live_output = nullptr;
    LeakPolicy leaks = LeakPolicy::report;
    // Each line of live output starts with "[case name] ", so that the output
    // of cases running at once can be told apart.
    bool label_live_output = false;
    // Whether every tool run is jailed (see process/jail.h): the runner
    // sets it from --sandbox and what the system offers.
    bool jail = false;
    // Where a jailed run may write besides its home and temporary directory.
    std::vector<std::filesystem::path> jail_also_writable = {};
    // The stress checks' load multiplier, and the seed of their schedule of sends.
    unsigned stress_scale = 1;
    std::uint64_t stress_seed = 0;
};

class CaseContext {
public:
    explicit CaseContext(CaseSettings settings = {}, std::string_view name = {})
        : settings_(std::move(settings)), name_(name) {}
    CaseContext(const CaseContext&) = delete;
    CaseContext& operator=(const CaseContext&) = delete;

    // Appends text to the case's captured output, shown only if the case fails.
    void log(std::string_view text);
    std::string captured() const;
    const RunLimits& limits() const { return settings_.limits; }
    const std::filesystem::path& tool() const { return settings_.tool; }
    LeakPolicy leak_policy() const { return settings_.leaks; }
    const CaseSettings& settings() const { return settings_; }

    // Records something the case could not clean up (a scratch home that
    // could not be removed, a process that could not be killed), with the
    // reason. Such a run does not pass, even if every check did.
    void note_leftover(std::string text);
    std::vector<std::string> leftovers() const;

    // Records processes that a run of the tool left running and that were
    // killed after it: the case is told so in every report.
    void note_leaked(const std::vector<Leftover>& processes);
    std::vector<Leftover> leaked() const;

    // Records why the jail may explain a failure of the case (a jailed run
    // whose error output shows a refused access); the first one is kept and
    // added to the case's message should it fail.
    void note_jail_hint(std::string text);
    std::string jail_hint() const;

private:
    CaseSettings settings_;
    std::string name_;
    mutable std::mutex mutex_;
    std::string output_;
    bool at_line_start_ = true;  // of the labelled live output
    std::vector<std::string> leftovers_;
    std::vector<Leftover> leaked_;
    std::string jail_hint_;
};

// The context of the case on this thread; outside any case, a shared default.
CaseContext& this_case();

// Binds a context to the current thread for the scope's lifetime.
class CaseScope {
public:
    explicit CaseScope(CaseContext& context);
    ~CaseScope();
    CaseScope(const CaseScope&) = delete;
    CaseScope& operator=(const CaseScope&) = delete;

private:
    CaseContext* previous_;
};

}  // namespace kesh_e2e
