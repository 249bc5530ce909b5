// Folding the runs of a case that --repeat runs many times into one result.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "check/case_result.h"

namespace kesh_e2e {

class RepeatedRuns {
public:
    explicit RepeatedRuns(unsigned repeat) : repeat_(repeat) {}

    // Takes one run's result; gives the folded result of its case once all
    // of the case's runs have ended. The folded result failed when any run
    // failed, and then carries the message, position and output of the first
    // failing run; it was interrupted when a run was and none failed; its
    // duration is that of all runs together.
    std::optional<CaseResult> add(CaseResult run);

    // The folded results of cases whose runs did not all happen (the run of
    // the suite was interrupted), as far as they went.
    std::vector<CaseResult> unfinished();

private:
    unsigned repeat_;
    std::map<const CaseEntry*, CaseResult> folding_;
};

}  // namespace kesh_e2e
