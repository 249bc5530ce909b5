// Runs cases, each on a thread of its own, and produces their results.
#pragma once

#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "check/case_context.h"
#include "check/case_result.h"
#include "check/case_table.h"

namespace kesh_e2e {

struct ScheduleSettings {
    unsigned threads = 1;  // cases running at once
    CaseSettings cases;    // what every case gets
    // Once this says so, no further case starts; running ones finish.
    std::function<bool()> stop_starting;
    // Starts a thread; throws std::system_error when none can be had. The
    // default is std::thread's own constructor.
    std::function<std::thread(std::function<void()>)> start_thread;
};

// Runs one case on the calling thread. Nothing escapes: a failed check, any
// other exception and a non-exception throw all become a failed result.
CaseResult run_case(const CaseEntry& entry, const CaseSettings& settings);

// What run_cases says as it goes, on the calling thread: a case is about to
// start; a case has ended.
struct CaseEvents {
    std::function<void(const CaseEntry&)> started;
    std::function<void(const CaseResult&)> finished;
};

// Runs `cases` in their order, starting each on a new thread while fewer than
// `settings.threads` run, and tells `events` as each starts and ends; the results are returned in the order in which the cases ended.
// After stop_starting, fewer results than cases come back. When a thread
// cannot be started, fewer cases run at once from then on; with none running,
// the case runs on the calling thread, so the run goes on however few threads
// the system allows.
std::vector<CaseResult> run_cases(const std::vector<const CaseEntry*>& cases, const ScheduleSettings& settings,
                                  const CaseEvents& events);

}  // namespace kesh_e2e
