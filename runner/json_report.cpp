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

double seconds_of(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

// What the failures section of the console would show for the case.
std::string output_of(const CaseResult& result) {
    std::string text = result.captured;
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    if (result.outcome == Outcome::interrupted)
        return text + "case '" + std::string(result.entry->name) + "' was interrupted\n";
    return text + "case '" + std::string(result.entry->name) + "' failed at " + result.file + ":" +
           std::to_string(result.line) + ":" + std::to_string(result.column) + ":\n" + result.message + "\n";
}

}  // namespace

void JsonReporter::run_started(const RunStarted& event) {
    Json line{{"type", "suite"}, {"event", "started"}, {"test_count", event.cases.size()}};
    line["kesh"] = utf8_text(event.tool);
    out_.write(line_of(line));
}

void JsonReporter::case_started(const CaseEntry& entry) {
    out_.write(line_of(Json{{"type", "test"}, {"event", "started"}, {"name", entry.name}}));
}

void JsonReporter::case_finished(const CaseResult& result) {
    Json line{{"type", "test"}, {"name", result.entry->name}};
    switch (result.outcome) {
    case Outcome::passed: line["event"] = "ok"; break;
    case Outcome::ignored:
        line["event"] = "ignored";
        if (!result.message.empty())
            line["message"] = result.message;
        break;
    case Outcome::failed:
    case Outcome::interrupted: line["event"] = "failed"; break;
    }
    if (result.outcome != Outcome::ignored)
        line["exec_time"] = seconds_of(result.duration);
    if (result.outcome == Outcome::failed || result.outcome == Outcome::interrupted)
        line["stdout"] = output_of(result);
    if (result.runs > 1) {
        line["runs"] = result.runs;
        line["failed_runs"] = result.failed_runs;
    }
    if (!result.leftovers.empty())
        line["left_behind"] = result.leftovers;
    out_.write(line_of(line));
}

void JsonReporter::run_finished(const RunFinished& event) {
    const Tally& t = event.tally;
    Json line{{"type", "suite"},
              {"event", passed(t) ? "ok" : "failed"},
              {"passed", t.passed},
              {"failed", t.failed + t.interrupted},
              {"ignored", t.ignored},
              {"measured", 0},
              {"filtered_out", t.filtered_out},
              {"exec_time", seconds_of(event.elapsed)}};
    if (t.not_run > 0)
        line["not_run"] = t.not_run;
    if (!event.strays.empty())
        line["left_behind"] = event.strays;
    out_.write(line_of(line));
}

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
    text += line_of(Json{{"type", "suite"},
                         {"event", "completed"},
                         {"tests", selection.cases.size()},
                         {"benchmarks", 0},
                         {"total", selection.cases.size()},
                         {"ignored", 0}});
    return text;
}

}  // namespace kesh_e2e
