// What a running case may reach besides its own locals: its captured output
// and the limits that apply to every tool run. The runner binds one context to
// each case thread; code outside a case sees a default context.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kesh_e2e {

// Bounds on one run of the tool.
struct ToolLimits {
    std::chrono::milliseconds timeout{60'000};  // zero means no bound
    std::chrono::milliseconds grace{2'000};     // between SIGTERM and SIGKILL
    int cancel_fd = -1;  // readable once the whole run is being interrupted
};

class CaseContext {
public:
    // With `live_output`, logged text goes straight there instead of being captured.
    explicit CaseContext(ToolLimits limits = {}, std::ostream* live_output = nullptr)
        : limits_(limits), live_output_(live_output) {}
    CaseContext(const CaseContext&) = delete;
    CaseContext& operator=(const CaseContext&) = delete;

    // Appends text to the case's captured output, shown only if the case fails.
    void log(std::string_view text);
    std::string captured() const;
    const ToolLimits& limits() const { return limits_; }

    // Records something the case could not clean up (a scratch home that
    // could not be removed, a process that could not be killed), with the
    // reason. Such a run does not pass, even if every check did.
    void note_leftover(std::string text);
    std::vector<std::string> leftovers() const;

private:
    ToolLimits limits_;
    std::ostream* live_output_;
    mutable std::mutex mutex_;
    std::string output_;
    std::vector<std::string> leftovers_;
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
