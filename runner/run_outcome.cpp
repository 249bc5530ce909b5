/*
 * Turns the results of a run's cases into counts, one verdict, and the words and exit status that
 * present it. The runner calls tally() first, adds the strays it found to those counts, and then
 * asks decide_outcome() for the verdict; with_report_problem() can amend that verdict later. The
 * remaining functions derive text, faults or a number from the verdict, the counts or a single
 * case. Nothing here keeps state between calls, so what a function says depends on the counts
 * being complete when they are passed in.
 */
#include "runner/run_outcome.h"

#include "process/transcript.h"

namespace kesh_e2e {
namespace {

std::string count_text(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Leaves strays_killed at 0: the runner's collect_strays() fills it in afterwards, and may raise
// leftovers too.
Tally tally(const std::vector<CaseResult>& results, std::size_t filtered_out, std::size_t selected) {
    Tally t;
    for (const CaseResult& result : results) {
        switch (result.outcome) {
        case Outcome::passed: ++t.passed; break;
        case Outcome::failed: ++t.failed; break;
        case Outcome::ignored: ++t.ignored; break;
        case Outcome::interrupted: ++t.interrupted; break;
        }
        // Leftovers are counted one by one, but leaks by case: a case that leaked three processes
        // adds 1 to leaked.
        t.leftovers += result.leftovers.size();
        if (!result.leaked.empty())
            ++t.leaked;
    }
    t.filtered_out = filtered_out;
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping. With 10
    // selected and 7 results, 3 did not run; with more results than selected, the count is 0.
    t.not_run = selected > results.size() ? selected - results.size() : 0;
    return t;
}

// Ignores leaked and strays_killed, because whether those count depends on the LeakPolicy, which
// only decide_outcome() is given.
bool passed(const Tally& t) { return t.failed == 0 && t.interrupted == 0 && t.not_run == 0 && t.leftovers == 0; }

// The order of the tests is the ranking, so moving one changes verdicts: two failed cases and one
// that did not run give interrupted, not failed. Strays must already be in the tally, or the run
// could be judged passed despite them.
SuiteOutcome decide_outcome(const Tally& t, int signal, LeakPolicy leaks) {
    if (signal != 0 || t.interrupted > 0 || t.not_run > 0)
        return {SuiteEnd::interrupted, signal, {}};
    // Under --leaks fail, what was still running once every case had ended
    // fails the run as a leaking case does.
    if (t.failed > 0 || (leaks == LeakPolicy::fail && t.strays_killed > 0))
        return {SuiteEnd::failed, 0, {}};
    // Reached only when no case failed, which is why the text for left_behind can say that every
    // case passed.
    if (t.leftovers > 0)
        return {SuiteEnd::left_behind, 0, {}};
    return {SuiteEnd::passed, 0, {}};
}

SuiteOutcome with_report_problem(SuiteOutcome outcome, const std::string& problem) {
    if (problem.empty())
        return outcome;
    // Only passed gives way, so a failed or interrupted run keeps its end and its exit status. A
    // second problem finds report_unwritable already set and is just appended, as in "a; b".
    if (outcome.end == SuiteEnd::passed)
        outcome.end = SuiteEnd::report_unwritable;
    outcome.report_problem += (outcome.report_problem.empty() ? "" : "; ") + problem;
    return outcome;
}

int exit_status(const SuiteOutcome& outcome) {
    switch (outcome.end) {
    case SuiteEnd::passed: return exit_success;
    case SuiteEnd::interrupted:
        // A case interrupted without a signal (a cancelled run) still fails.
        return outcome.signal != 0 ? 128 + outcome.signal : exit_failure;
    // The ends are listed without a default, so that a compiler that checks switches over enums
    // can point out a newly added one. They all share the status returned below.
    case SuiteEnd::failed:
    case SuiteEnd::left_behind:
    case SuiteEnd::report_unwritable:
    case SuiteEnd::bad_command_line: break;
    }
    return exit_failure;
}

const char* outcome_name(SuiteEnd end) {
    switch (end) {
    case SuiteEnd::passed: return "passed";
    case SuiteEnd::failed: return "failed";
    case SuiteEnd::left_behind: return "left_behind";
    case SuiteEnd::interrupted: return "interrupted";
    case SuiteEnd::report_unwritable: return "report_unwritable";
    case SuiteEnd::bad_command_line: break;
    }
    return "bad_command_line";
}

// Builds the sentence from clauses joined by "; ". With no signal, two interrupted cases and one
// not run, it reads "the run was interrupted; 2 cases were stopped; 1 selected case did not run".
std::string outcome_reason(const SuiteOutcome& outcome, const Tally& t) {
    std::string reason;
    switch (outcome.end) {
    // Returning early loses no report problem, since with_report_problem() moves a passed outcome
    // to another end whenever it adds one.
    case SuiteEnd::passed: return {};
    case SuiteEnd::bad_command_line: return "the command line was invalid";
    case SuiteEnd::interrupted:
        reason = outcome.signal != 0 ? "the run was interrupted by " + signal_description(outcome.signal)
                                     : std::string("the run was interrupted");
        if (t.interrupted > 0)
            reason += "; " + count_text(t.interrupted, "case was", "cases were") + " stopped";
        if (t.not_run > 0)
            reason += "; " + count_text(t.not_run, "selected case", "selected cases") + " did not run";
        break;
    case SuiteEnd::failed:
        // decide_outcome() gives failed without a failed case only because of killed strays, so a
        // zero count here selects the stray wording.
        reason = t.failed > 0 ? count_text(t.failed, "case", "cases") + " failed"
                              : count_text(t.strays_killed, "process was", "processes were") +
                                    " still running after every case had ended (--leaks fail)";
        break;
    case SuiteEnd::left_behind:
        reason = count_text(t.leftovers, "thing", "things") +
                 " could not be cleaned up, though every case passed; see what was left behind";
        break;
    // The reason stays empty here, so the report problem below becomes the whole text, without a
    // leading separator.
    case SuiteEnd::report_unwritable: break;
    }
    if (!outcome.report_problem.empty())
        reason += (reason.empty() ? "" : "; ") + outcome.report_problem;
    return reason;
}

std::vector<RunFault> run_faults(const SuiteOutcome& outcome, const Tally& t, const std::vector<CaseResult>& results,
                                 const std::vector<std::string>& strays, bool cases_show_failure) {
    std::string stray_lines;
    for (const std::string& stray : strays)
        stray_lines += stray + "\n";
    // The tally's leftovers start as this same sum, so any excess comes from strays that could not
    // be killed. If the cases left 2 things and the tally says 3, one such process remains.
    std::size_t case_leftovers = 0;
    for (const CaseResult& result : results)
        case_leftovers += result.leftovers.size();
    // Specific faults are collected first. The general one at the end is added only when there are
    // none and the report shows no failed case, for example when a case passed but left something
    // that could not be cleaned up.
    std::vector<RunFault> faults;
    // The reason is asked for an outcome without the report problem, which gets a fault of its own
    // next and would otherwise be told twice.
    if (outcome.end == SuiteEnd::interrupted)
        faults.push_back({"interrupted", outcome_reason({SuiteEnd::interrupted, outcome.signal, {}}, t), ""});
    if (!outcome.report_problem.empty())
        faults.push_back({"report unwritable", outcome.report_problem, ""});
    if (t.leftovers > case_leftovers)
        faults.push_back(
            {"left behind", "processes still running once every case had ended could not be killed", stray_lines});
    else if (outcome.end == SuiteEnd::failed && t.failed == 0 && t.strays_killed > 0)
        faults.push_back({"leaked", outcome_reason(outcome, t), stray_lines});
    // Whatever else made the run fail is said here, so that no run that
    // failed shows as green.
    if (outcome.end != SuiteEnd::passed && faults.empty() && !cases_show_failure)
        faults.push_back({outcome_name(outcome.end), outcome_reason(outcome, t), stray_lines});
    return faults;
}

// The case's own outcome comes first, so a failed case that also leaked is shown as failed; leaks
// and leftovers only refine a passed one.
CaseShow show_of(const CaseResult& result) {
    switch (result.outcome) {
    case Outcome::failed: return CaseShow::failed;
    case Outcome::interrupted: return CaseShow::interrupted;
    case Outcome::ignored: return CaseShow::ignored;
    case Outcome::passed: break;
    }
    // Tested before leaks because leftovers fail the run whatever the leak policy is.
    if (!result.leftovers.empty())
        return CaseShow::left_behind;
    return result.leaked.empty() ? CaseShow::passed : CaseShow::leaked;
}

bool counts_as_failed(const CaseResult& result) {
    return result.outcome == Outcome::failed || result.outcome == Outcome::interrupted;
}

// With five leaked processes the note names three, separated by commas, and ends in " and 2 more".
std::string leak_note(const CaseResult& result) {
    if (result.leaked.empty())
        return {};
    constexpr std::size_t named = 3;
    std::string text = "left " + count_text(result.leaked.size(), "process", "processes") + " behind, killed: ";
    for (std::size_t i = 0; i < result.leaked.size() && i < named; ++i) {
        const Leftover& process = result.leaked[i];
        if (i > 0)
            text += ", ";
        text += "pid " + std::to_string(process.pid) + " " + process.command_line;
        if (!process.traced)
            text += " (not traced to its run)";
    }
    if (result.leaked.size() > named)
        text += " and " + std::to_string(result.leaked.size() - named) + " more";
    return text;
}

// Needs result.entry to be set, as run_case() does before anything else.
std::string case_section(const CaseResult& result) {
    std::string text = result.captured;
    // Output that lacks a final newline would otherwise run into the line on how the case ended.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    const std::string name(result.entry->name);
    switch (show_of(result)) {
    case CaseShow::interrupted: return text + "case '" + name + "' was interrupted\n";
    case CaseShow::failed:
        return text + "case '" + name + "' failed at " + result.file + ":" + std::to_string(result.line) + ":" +
               std::to_string(result.column) + ":\n" + result.message + "\n";
    case CaseShow::passed:
    case CaseShow::leaked:
    case CaseShow::left_behind:
    case CaseShow::ignored: break;
    }
    return text + "case '" + name + "' passed, but " + leak_note(result) + "\n";
}

}  // namespace kesh_e2e
