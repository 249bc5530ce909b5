// What running one case produced; the report reads nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "check/case_table.h"
#include "process/orphans.h"

namespace kesh_e2e {

enum class Outcome { passed, failed, ignored, interrupted };

struct CaseResult {
    const CaseEntry* entry = nullptr;
    Outcome outcome = Outcome::passed;
    std::string message;  // why it failed; empty when it passed
    std::string file;     // where the failing check stands
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string captured;  // what the case wrote, tool transcripts included
    std::vector<std::string> leftovers;  // what the case could not clean up, with the reason
    std::vector<Leftover> leaked;        // processes its tool runs left running, killed after them
    std::chrono::nanoseconds duration{0};
    // With --repeat: how many times the case ran, and how many of those runs
    // failed; the fields above are those of the first failing run, if any.
    unsigned runs = 1;
    unsigned failed_runs = 0;
};

}  // namespace kesh_e2e
