/*
 * Fans each run event out to the reporters in the order they were added, and settles the final
 * verdict. The report problems gathered in run_finished flow into outcome_, which the caller reads
 * afterwards through outcome().
 */
#include "runner/reporter.h"

namespace kesh_e2e {

void Reporters::run_started(const RunStarted& event) {
    for (auto& reporter : reporters_)
        reporter->run_started(event);
}

void Reporters::case_started(const CaseEntry& entry) {
    for (auto& reporter : reporters_)
        reporter->case_started(entry);
}

void Reporters::case_finished(const CaseResult& result) {
    for (auto& reporter : reporters_)
        reporter->case_finished(result);
}

void Reporters::run_finished(const RunFinished& event) {
    // The copy lets the verdict change between reporters while the event stays const; results is a
    // reference member, so both share one vector.
    RunFinished told = event;
    std::vector<std::string> reasons(reporters_.size());  // the report problem each was told
    for (std::size_t i = 0; i < reporters_.size(); ++i) {
        reporters_[i]->run_finished(told);
        // Noted before this reporter's own problem is merged. If the first of two succeeds and the
        // second fails with "x", reasons is {"", ""} against a final "x", and the first alone is
        // told again.
        reasons[i] = told.outcome.report_problem;
        told.outcome = with_report_problem(told.outcome, reporters_[i]->problem());
    }
    // Those written before one failed said something else: they are written
    // again, saying what the exit status will.
    for (std::size_t i = 0; i < reporters_.size(); ++i)
        if (reasons[i] != told.outcome.report_problem && reporters_[i]->problem().empty())
            reporters_[i]->run_finished(told);
    outcome_ = told.outcome;
}

std::string Reporters::problem() const {
    std::string text;
    for (const auto& reporter : reporters_) {
        const std::string problem = reporter->problem();
        if (problem.empty())
            continue;
        if (!text.empty())
            text += '\n';
        text += problem;
    }
    return text;
}

}  // namespace kesh_e2e
