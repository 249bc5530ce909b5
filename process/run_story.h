// How one tool run ended, told once: the record of the run for a case's
// captured output, and every sentence a report of it needs. Whoever runs a
// tool decides which of them fails its case; none re-derives them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/run_command.h"
#include "process/run_error.h"

namespace kesh_e2e {

struct RunStory {
    RunResult result;
    std::optional<RunError> error;  // the step that failed; `result` then holds nothing of the run
    std::string transcript;         // the record of the run (transcript())
    // Where the time limit ended the run: what happened, then what it
    // printed until then. Empty when the run ended by itself.
    std::string headline;
    // The processes it left running that were killed after it, and the
    // message that names them; empty when it left none.
    std::vector<Leftover> killed;
    std::string killed_text;
    std::vector<std::string> unkillable;  // one message per process it left that could not be killed
    std::string jail_refusal;  // where a jailed run's error output shows a refused access, what the jail refuses
};

// Runs `command` with `input` under `limits` (run_command) and tells how it
// ended. A run that cannot be started, fed, read or waited for is told too.
RunStory tell_run(const Command& command, std::string_view input, const RunLimits& limits);

}  // namespace kesh_e2e
