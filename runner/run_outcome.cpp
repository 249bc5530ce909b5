#include "runner/run_outcome.h"

namespace kesh_e2e {

Tally tally(const std::vector<CaseResult>& results, std::size_t filtered_out, std::size_t selected) {
    Tally t;
    for (const CaseResult& result : results) {
        switch (result.outcome) {
        case Outcome::passed: ++t.passed; break;
        case Outcome::failed: ++t.failed; break;
        case Outcome::ignored: ++t.ignored; break;
        case Outcome::interrupted: ++t.interrupted; break;
        }
        t.leftovers += result.leftovers.size();
    }
    t.filtered_out = filtered_out;
    t.not_run = selected > results.size() ? selected - results.size() : 0;
    return t;
}

bool passed(const Tally& t) { return t.failed == 0 && t.interrupted == 0 && t.not_run == 0 && t.leftovers == 0; }

int exit_status(SuiteOutcome outcome) {
    switch (outcome.end) {
    case SuiteEnd::passed: return exit_success;
    case SuiteEnd::interrupted: return 128 + outcome.signal;
    case SuiteEnd::failed:
    case SuiteEnd::bad_command_line: break;
    }
    return exit_failure;
}

}  // namespace kesh_e2e
