/*
 * Keeps one partly folded result per case, keyed by its entry, so runs of different cases may
 * arrive interleaved. add merges each run into it and hands it out at the last one; unfinished
 * empties what remains.
 */
#include "runner/repeated_runs.h"

namespace kesh_e2e {

std::optional<CaseResult> RepeatedRuns::add(CaseResult run) {
    if (repeat_ <= 1)
        return run;
    const bool run_failed = run.outcome == Outcome::failed;
    // The first run is copied in whole and becomes the base. With three runs that pass, fail and
    // pass, runs ends at 3 and failed_runs at 1.
    auto [at, first] = folding_.try_emplace(run.entry, run);
    CaseResult& folded = at->second;
    if (first) {
        folded.runs = 1;
        folded.failed_runs = run_failed ? 1 : 0;
    } else {
        ++folded.runs;
        folded.duration += run.duration;
        folded.leftovers.insert(folded.leftovers.end(), run.leftovers.begin(), run.leftovers.end());
        folded.leaked.insert(folded.leaked.end(), run.leaked.begin(), run.leaked.end());
        if (run_failed) {
            if (folded.failed_runs++ == 0) {
                // The first failure is the one shown.
                const auto runs = folded.runs;
                const auto duration = folded.duration;
                // These lists already include this run's entries, appended above, so they are set
                // aside before the assignment overwrites them.
                auto leftovers = std::move(folded.leftovers);
                auto leaked = std::move(folded.leaked);
                folded = std::move(run);
                folded.runs = runs;
                folded.failed_runs = 1;
                folded.duration = duration;
                folded.leftovers = std::move(leftovers);
                folded.leaked = std::move(leaked);
            }
        } else if (run.outcome == Outcome::interrupted && folded.outcome == Outcome::passed) {
            // Only a passed result is downgraded, so an earlier failure stands.
            folded.outcome = Outcome::interrupted;
            folded.message = run.message;
            folded.captured = std::move(run.captured);
        }
    }
    if (folded.runs < repeat_)
        return std::nullopt;
    // Moved out first, because erasing the entry ends the life of what folded refers to.
    CaseResult done = std::move(folded);
    folding_.erase(at);
    return done;
}

std::vector<CaseResult> RepeatedRuns::unfinished() {
    std::vector<CaseResult> results;
    for (auto& [entry, folded] : folding_)
        results.push_back(std::move(folded));
    folding_.clear();
    return results;
}

}  // namespace kesh_e2e
