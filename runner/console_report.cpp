#include "runner/console_report.h"

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"

namespace kesh_e2e {
namespace {
constexpr const char* green = "\x1b[32m";
constexpr const char* red = "\x1b[31m";
constexpr const char* yellow = "\x1b[33m";
constexpr std::size_t terse_width = 88;
}  // namespace

std::string count_of(std::size_t count, std::string_view noun) {
    std::string text = std::to_string(count) + " " + std::string(noun);
    if (count != 1)
        text += "s";
    return text;
}

std::string format_seconds(std::chrono::nanoseconds elapsed, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*fs", decimals, std::chrono::duration<double>(elapsed).count());
    return buffer;
}

std::string slowest_line(const std::vector<CaseResult>& results, std::size_t count) {
    std::vector<const CaseResult*> ran;
    for (const CaseResult& result : results)
        if (result.outcome != Outcome::ignored)
            ran.push_back(&result);
    // Equal times keep the order of the names, so the line is the same from run to run.
    std::sort(ran.begin(), ran.end(), [](const CaseResult* a, const CaseResult* b) {
        return a->duration != b->duration ? a->duration > b->duration : a->entry->name < b->entry->name;
    });
    if (ran.size() > count)
        ran.resize(count);
    std::string text;
    for (const CaseResult* result : ran)
        text += (text.empty() ? "slowest: " : ", ") + std::string(result->entry->name) + " <" +
                format_seconds(result->duration, 3) + ">";
    return text;
}

std::string summary_line(const Tally& t, std::chrono::nanoseconds elapsed, bool color) {
    const bool ok = passed(t);
    std::string verdict = ok ? "ok" : "FAILED";
    if (color)
        verdict = std::string(ok ? green : red) + verdict + "\x1b[0m";
    // An interrupted case did not pass; it is listed under failures and counted with them.
    return "test result: " + verdict + ". " + std::to_string(t.passed) + " passed; " +
           std::to_string(t.failed + t.interrupted) + " failed; " + std::to_string(t.ignored) +
           " ignored; 0 measured; " + std::to_string(t.filtered_out) + " filtered out; finished in " +
           format_seconds(elapsed);
}

std::string ConsoleReporter::paint(std::string_view text, const char* color) const {
    if (!color_)
        return std::string(text);
    return std::string(color) + std::string(text) + "\x1b[0m";
}

void ConsoleReporter::run_started(const RunStarted& event) {
    std::string text = "\nrunning " + count_of(event.cases.size(), "test");
    if (event.repeat > 1)
        text += " " + std::to_string(event.repeat) + " times each";
    if (!event.tool.empty())
        text += " against " + escape_for_terminal(utf8_text(event.tool), LineBreaks::escape);
    out_.write(text + "\n");
}

std::string runs_note(const CaseResult& result) {
    if (result.runs <= 1)
        return {};
    return " (" + std::to_string(result.failed_runs) + " of " + std::to_string(result.runs) + " runs failed)";
}

void PrettyReporter::case_finished(const CaseResult& result) {
    std::string text = "test " + std::string(result.entry->name) + " ... ";
    switch (result.outcome) {
    case Outcome::passed: text += paint("ok", green); break;
    case Outcome::failed: text += paint("FAILED", red); break;
    case Outcome::interrupted: text += paint("interrupted", red); break;
    case Outcome::ignored:
        text += paint("ignored", yellow);
        if (!result.message.empty())
            text += ", " + escape_for_terminal(result.message, LineBreaks::escape);
        break;
    }
    text += runs_note(result);
    if (result.outcome != Outcome::ignored)
        text += " <" + format_seconds(result.duration, 3) + ">";
    out_.write(text + "\n");
}

void TerseReporter::case_finished(const CaseResult& result) {
    std::string text;
    switch (result.outcome) {
    case Outcome::passed: text = paint(".", green); break;
    case Outcome::failed: text = paint("F", red); break;
    case Outcome::ignored: text = paint("i", yellow); break;
    case Outcome::interrupted: text = paint("I", red); break;
    }
    if (++column_ % terse_width == 0)
        text += "\n";
    out_.write(text);
}

std::string TerseReporter::end_of_cases() { return column_ % terse_width != 0 ? "\n" : ""; }

void ConsoleReporter::run_finished(const RunFinished& event) {
    std::string text = end_of_cases();
    const Tally& t = event.tally;
    std::vector<const CaseResult*> failed;
    for (const CaseResult& result : event.results)
        if (result.outcome == Outcome::failed || result.outcome == Outcome::interrupted)
            failed.push_back(&result);
    std::sort(failed.begin(), failed.end(),
              [](const CaseResult* a, const CaseResult* b) { return a->entry->name < b->entry->name; });

    if (!failed.empty()) {
        text += "\nfailures:\n\n";
        for (const CaseResult* result : failed) {
            const std::string name(result->entry->name);
            text += "---- " + name + " stdout ----\n";
            if (result->failed_runs > 1)
                text += "(the first of its " + std::to_string(result->failed_runs) + " failing runs of " +
                        std::to_string(result->runs) + ")\n";
            // Whatever came from the tool reaches the terminal escaped.
            const std::string captured = escape_for_terminal(result->captured);
            text += captured;
            if (!captured.empty() && captured.back() != '\n')
                text += "\n";
            if (result->outcome == Outcome::interrupted) {
                text += "case '" + name + "' was interrupted\n\n";
                continue;
            }
            text += "case '" + name + "' failed at " + result->file + ":" + std::to_string(result->line) + ":" +
                    std::to_string(result->column) + ":\n" + escape_for_terminal(result->message) + "\n\n";
        }
        text += "\nfailures:\n";
        for (const CaseResult* result : failed)
            text += "    " + std::string(result->entry->name) + "\n";
    }
    std::string left_behind;
    for (const CaseResult& result : event.results)
        for (const std::string& leftover : result.leftovers)
            left_behind += "    " + std::string(result.entry->name) + ": " +
                           escape_for_terminal(leftover, LineBreaks::escape) + "\n";
    for (const std::string& stray : event.strays)
        left_behind += "    " + escape_for_terminal(stray, LineBreaks::escape) + "\n";
    if (!left_behind.empty())
        text += "\nleft behind:\n" + left_behind;
    if (t.not_run > 0)
        text += "\n" + count_of(t.not_run, "selected case") + " did not run because the run was interrupted\n";
    text += "\n" + summary_line(t, event.elapsed, color_) + "\n";
    if (const std::string slowest = slowest_line(event.results); report_time_ && !slowest.empty())
        text += slowest + "\n";
    text += "\n";
    out_.write(text);
}

std::string ConsoleReporter::problem() const {
    if (out_.good())
        return {};
    return "the report could not be written to standard output; check where standard output goes (a full disk, "
           "a closed pipe)";
}

}  // namespace kesh_e2e
