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
    for (auto& reporter : reporters_)
        reporter->run_finished(event);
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
