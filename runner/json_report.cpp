/*
 * Writes a run as JSON lines while it happens, and lists a selection in the same line format
 * without running it. The reporter keeps the selected cases from run_started and the names from
 * case_started; run_finished compares both with the results to close the cases that have none, so
 * the calls must come in that order. What it keeps are pointers to the entries and views of their
 * names, so the entries must stay alive until the run has finished.
 */
#include "runner/json_report.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace kesh_e2e {
namespace {

using Json = nlohmann::ordered_json;

// One line of the stream. Text from a tool may not be valid UTF-8; what is
// not is written as U+FFFD rather than breaking the line.
std::string line_of(const Json& event) { return event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// The duration is converted to floating-point seconds, so the fraction survives: 1500 ms gives
// 1.5.
double seconds_of(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

// The processes a case's tool runs left running, which were killed.
Json leaked_of(const CaseResult& result) {
    // Made an array explicitly, because a default Json value is null and would print as null if
    // nothing were added.
    Json list = Json::array();
    for (const Leftover& process : result.leaked)
        list.push_back(Json{{"pid", process.pid}, {"command", process.command_line}, {"traced", process.traced}});
    return list;
}

}  // namespace

void JsonReporter::run_started(const RunStarted& event) {
    selected_ = event.cases;
    Json line{{"type", "suite"}, {"event", "started"}, {"test_count", event.cases.size()}};
    line["kesh"] = utf8_text(event.tool);
    if (event.jail != nullptr) {
        const JailState& jail = *event.jail;
        // Kind and ABI describe the jail in use, not the one on offer: under --sandbox off they
        // are "none" and 0 even where the system has a jail.
        line["jail"] = Json{{"sandbox", sandbox_name(jail.choice)},
                            {"in_force", jail.in_force},
                            {"kind", jail.in_force ? jail.reach.name : "none"},
                            {"abi", jail.in_force ? jail.reach.kernel_abi : 0},
                            {"confined", jail.confined},
                            {"not_confined", jail.open},
                            {"summary", jail.line}};
    }
    out_.write(line_of(line));
}

void JsonReporter::case_started(const CaseEntry& entry) {
    started_.insert(entry.name);
    out_.write(line_of(Json{{"type", "test"}, {"event", "started"}, {"name", entry.name}}));
}

void JsonReporter::case_finished(const CaseResult& result) {
    Json line{{"type", "test"}, {"name", result.entry->name}};
    const CaseShow show = show_of(result);
    // A case that only leaked or left something behind still ends as ok; the details travel in the
    // separate leaked and left_behind fields below.
    switch (show) {
    case CaseShow::passed:
    case CaseShow::leaked:
    case CaseShow::left_behind: line["event"] = "ok"; break;
    case CaseShow::ignored:
        line["event"] = "ignored";
        if (!result.message.empty())
            line["message"] = result.message;
        break;
    case CaseShow::failed:
    case CaseShow::interrupted: line["event"] = "failed"; break;
    }
    if (show != CaseShow::ignored)
        line["exec_time"] = seconds_of(result.duration);
    // A leak shows the case's runs as a failure does.
    if (counts_as_failed(result) || !result.leaked.empty())
        line["stdout"] = case_section(result);
    // Written only for a repeated case, so a reader must take a missing runs field as no
    // repetition, not as zero runs.
    if (result.runs > 1) {
        line["runs"] = result.runs;
        line["failed_runs"] = result.failed_runs;
    }
    if (!result.leaked.empty())
        line["leaked"] = leaked_of(result);
    if (!result.leftovers.empty())
        line["left_behind"] = result.leftovers;
    out_.write(line_of(line));
}

void JsonReporter::run_finished(const RunFinished& event) {
    const Tally& t = event.tally;
    const SuiteOutcome& outcome = event.outcome;
    std::set<std::string_view> ended;
    for (const CaseResult& result : event.results)
        ended.insert(result.entry->name);
    // Closes the selected cases that have no result, in selection order. If A finished, B only
    // started and C never began, A is skipped, B gets just the ignored event, and C gets started
    // and then ignored, so no test ends without having started.
    for (const CaseEntry* entry : selected_) {
        if (ended.count(entry->name) != 0)
            continue;
        if (started_.count(entry->name) == 0)
            out_.write(line_of(Json{{"type", "test"}, {"event", "started"}, {"name", entry->name}}));
        out_.write(line_of(Json{{"type", "test"},
                                {"name", entry->name},
                                {"event", "ignored"},
                                {"message", not_run_reason}}));
    }
    // Interrupted cases count as failures in the last argument, matching the "failed" event that
    // case_finished writes for them.
    const std::vector<RunFault> faults =
        run_faults(outcome, t, event.results, event.strays, t.failed + t.interrupted > 0);
    if (!faults.empty()) {
        std::string text;
        for (const RunFault& fault : faults)
            text += fault.message + "\n" + fault.detail;
        // This test comes on top of the announced test_count: with 10 cases selected, a run with
        // faults streams 11 tests. All faults share its one output text, and the tally below does
        // not include it.
        out_.write(line_of(Json{{"type", "test"}, {"event", "started"}, {"name", run_test_name}}));
        out_.write(line_of(Json{{"type", "test"},
                                {"name", run_test_name},
                                {"event", "failed"},
                                {"exec_time", seconds_of(event.elapsed)},
                                {"stdout", text}}));
    }
    // The verdict comes from the outcome, not from the counts, so a suite can be "failed" with a
    // failed count of 0. Interrupted cases are folded into that count: 2 failed and 1 interrupted
    // give 3.
    Json line{{"type", "suite"},
              {"event", outcome.end == SuiteEnd::passed ? "ok" : "failed"},
              {"passed", t.passed},
              {"failed", t.failed + t.interrupted},
              {"ignored", t.ignored},
              {"measured", 0},
              {"filtered_out", t.filtered_out},
              {"exec_time", seconds_of(event.elapsed)},
              {"outcome", outcome_name(outcome.end)}};
    if (outcome.end != SuiteEnd::passed)
        line["reason"] = outcome_reason(outcome, t);
    // Like the fields after it, this one is left out when there is nothing to tell, so a missing
    // signal means that none ended the run.
    if (outcome.signal != 0)
        line["signal"] = outcome.signal;
    if (t.not_run > 0)
        line["not_run"] = t.not_run;
    if (t.leaked > 0)
        line["leaked"] = t.leaked;
    if (!event.strays.empty())
        line["left_behind"] = event.strays;
    out_.write(line_of(line));
}

// The writes above are not checked one by one; a failed one shows up only when the state of the
// output is asked for here.
std::string JsonReporter::problem() const {
    return out_.good() ? std::string() : "the report could not be written to standard output";
}

std::string json_listing(const Selection& selection) {
    std::string text = line_of(Json{{"type", "suite"}, {"event", "discovery"}});
    for (const CaseEntry* entry : selection.cases)
        text += line_of(Json{{"type", "test"},
                             {"event", "discovered"},
                             {"name", entry->name},
                             {"ignore", entry->ignored},
                             {"ignore_message", entry->ignore_message},
                             {"source_path", entry->source_file},
                             {"start_line", entry->start_line},
                             {"start_col", entry->start_column},
                             {"end_line", entry->end_line},
                             {"end_col", entry->end_column}});
    // Benchmarks are a fixed 0, so tests and total are the same number, and cases marked to be
    // ignored are part of both.
    text += line_of(Json{{"type", "suite"},
                         {"event", "completed"},
                         {"tests", selection.cases.size()},
                         {"benchmarks", 0},
                         {"total", selection.cases.size()},
                         {"ignored", 0}});
    return text;
}

}  // namespace kesh_e2e
