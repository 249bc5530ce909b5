// Runs cases, each on a thread of its own, and produces their results.
#pragma once

#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "suite/case_context.h"
#include "suite/case_result.h"
#include "suite/case_table.h"

namespace kesh_e2e {

struct ScheduleSettings {
    unsigned threads = 1;  // cases running at once
    ToolLimits limits;
    // With a stream, what cases log is written there as it happens, not captured.
    std::ostream* live_output = nullptr;
    // Once this says so, no further case starts; running ones finish.
    std::function<bool()> stop_starting;
    // Starts a thread; throws std::system_error when none can be had. The
    // default is std::thread's own constructor.
    std::function<std::thread(std::function<void()>)> start_thread;
};

// Runs one case on the calling thread. Nothing escapes: a failed check, any
// other exception and a non-exception throw all become a failed result.
CaseResult run_case(const CaseEntry& entry, const ToolLimits& limits, std::ostream* live_output = nullptr);

// Runs `cases` in their order, starting each on a new thread while fewer than
// `settings.threads` run. `on_result` is called on the calling thread as each
// case ends; the results are returned in the order in which the cases ended.
// After stop_starting, fewer results than cases come back. When a thread
// cannot be started, fewer cases run at once from then on; with none running,
// the case runs on the calling thread, so the run goes on however few threads
// the system allows.
std::vector<CaseResult> run_cases(const std::vector<const CaseEntry*>& cases, const ScheduleSettings& settings,
                                  const std::function<void(const CaseResult&)>& on_result);

}  // namespace kesh_e2e
