/*
 * Turns the events of a test run into text for the console and writes it to the shared output. A
 * heading goes out when the run starts, then one piece per case as it ends, and last a closing
 * report put together in a single string. The two reporters differ only in the piece per case and
 * in what end_of_cases() adds before the closing report; the free functions build the fragments
 * both share. What a run left behind is hinted at on the case's own line and listed in full at the
 * end.
 */
#include "runner/console_report.h"

#include <algorithm>
#include <cstdio>

#include "base/utf8.h"

namespace kesh_e2e {
namespace {
constexpr const char* green = "\x1b[32m";
constexpr const char* red = "\x1b[31m";
constexpr const char* yellow = "\x1b[33m";
// Cases per line in the terse form. Colour codes take no part in the count, since it counts cases
// and not bytes.
constexpr std::size_t terse_width = 88;
}  // namespace

// The "s" goes on the end of the whole noun, so "selected case" becomes "2 selected cases", and
// zero takes the plural too: "0 tests".
std::string count_of(std::size_t count, std::string_view noun) {
    std::string text = std::to_string(count) + " " + std::string(noun);
    if (count != 1)
        text += "s";
    return text;
}

// The value is rounded to `decimals` places: 8,400,000 ns gives "0.008s" with three and "0.01s"
// with two.
std::string format_seconds(std::chrono::nanoseconds elapsed, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*fs", decimals, std::chrono::duration<double>(elapsed).count());
    return buffer;
}

std::string slowest_line(const std::vector<CaseResult>& results, std::size_t count) {
    // Holds pointers into `results`, so sorting moves no case and the caller's order stays as it
    // was.
    std::vector<const CaseResult*> ran;
    for (const CaseResult& result : results)
        if (result.outcome != Outcome::ignored)
            ran.push_back(&result);
    // Equal times keep the order of the names, so the line is the same from run to run.
    std::sort(ran.begin(), ran.end(), [](const CaseResult* a, const CaseResult* b) {
        return a->duration != b->duration ? a->duration > b->duration : a->entry->name < b->entry->name;
    });
    // Only ever shortens the list; with fewer cases than `count`, all of them are shown.
    if (ran.size() > count)
        ran.resize(count);
    std::string text;
    for (const CaseResult* result : ran)
        text += (text.empty() ? "slowest: " : ", ") + std::string(result->entry->name) + " <" +
                format_seconds(result->duration, 3) + ">";
    return text;
}

std::string summary_line(const Tally& t, const SuiteOutcome& outcome, std::chrono::nanoseconds elapsed,
                         bool color) {
    // The verdict follows the outcome and not the tally, so a run can read "FAILED" beside "0
    // failed", for instance when its report could not be written.
    const bool ok = outcome.end == SuiteEnd::passed;
    std::string verdict = ok ? "ok" : "FAILED";
    if (color)
        verdict = std::string(ok ? green : red) + verdict + "\x1b[0m";
    // An interrupted case did not pass; it is listed under failures and counted with them.
    return "test result: " + verdict + ". " + std::to_string(t.passed) + " passed; " +
           std::to_string(t.failed + t.interrupted) + " failed; " + std::to_string(t.ignored) +
           " ignored; 0 measured; " + std::to_string(t.filtered_out) + " filtered out; finished in " +
           format_seconds(elapsed);
}

// `color` is the escape sequence that switches a colour on. The reset after the text keeps the
// colour from running into what follows.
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
    if (event.repeat > 1)
        text += " (a case's time adds up its runs, which run side by side)";
    // The jail is optional; a null pointer leaves its line out.
    if (event.jail != nullptr)
        text += "\n" + escape_for_terminal(event.jail->line, LineBreaks::escape);
    out_.write(text + "\n");
}

std::string runs_note(const CaseResult& result) {
    // A case that ran several times gets the note even when it passed: "(0 of 50 runs failed)".
    if (result.runs <= 1)
        return {};
    return " (" + std::to_string(result.failed_runs) + " of " + std::to_string(result.runs) + " runs failed)";
}

namespace {

// What a case that passed its checks left behind, on its line: the first
// thing, then how many more.
std::string left_behind_note(const CaseResult& result) {
    // There must be at least one leftover, as front() needs one; the caller comes here only for a
    // case shown as left behind. With three leftovers the first is named and "2 more" are left to
    // the closing report.
    std::string text = escape_for_terminal(result.leftovers.front(), LineBreaks::escape);
    if (result.leftovers.size() > 1)
        text += "; and " + std::to_string(result.leftovers.size() - 1) + " more, listed below";
    return text;
}

}  // namespace

void PrettyReporter::case_finished(const CaseResult& result) {
    std::string text = "test " + std::string(result.entry->name) + " ... ";
    const std::string leaks = escape_for_terminal(leak_note(result), LineBreaks::escape);
    // Empty when there is no leak to tell of, so the branches below can append it without a check.
    const std::string leak_text = leaks.empty() ? "" : " (" + leaks + ")";
    switch (show_of(result)) {
    case CaseShow::passed: text += paint("ok", green); break;
    case CaseShow::leaked: text += paint("ok" + leak_text, yellow); break;
    case CaseShow::left_behind:
        text += paint("ok, LEFT BEHIND", red) + ": " + left_behind_note(result) + leak_text;
        break;
    case CaseShow::failed: text += paint("FAILED", red) + leak_text; break;
    case CaseShow::interrupted: text += paint("interrupted", red) + leak_text; break;
    case CaseShow::ignored:
        text += paint("ignored", yellow);
        if (!result.message.empty())
            text += ", " + escape_for_terminal(result.message, LineBreaks::escape);
        break;
    }
    text += runs_note(result);
    // An ignored case never ran, so it has no time to show.
    if (result.outcome != Outcome::ignored)
        text += " <" + format_seconds(result.duration, 3) + ">";
    out_.write(text + "\n");
}

void TerseReporter::case_finished(const CaseResult& result) {
    std::string text;
    switch (show_of(result)) {
    case CaseShow::passed: text = paint(".", green); break;
    case CaseShow::leaked: text = paint("L", yellow); break;
    case CaseShow::left_behind: text = paint("E", red); break;
    case CaseShow::failed: text = paint("F", red); break;
    case CaseShow::ignored: text = paint("i", yellow); break;
    case CaseShow::interrupted: text = paint("I", red); break;
    }
    // column_ counts cases over the whole run and is never reset: the 88th and the 176th character
    // each end their line.
    if (++column_ % terse_width == 0)
        text += "\n";
    out_.write(text);
}

// After 90 cases the last line holds two characters and still needs its line break. After exactly
// 88, or none at all, nothing is owed.
std::string TerseReporter::end_of_cases() { return column_ % terse_width != 0 ? "\n" : ""; }

namespace {

bool by_name(const CaseResult* a, const CaseResult* b) { return a->entry->name < b->entry->name; }

// "---- name stdout ----" and the case's section, escaped for the terminal.
std::string section_of(const CaseResult& result) {
    std::string text = "---- " + std::string(result.entry->name) + " stdout ----\n";
    // With a single failing run there is no choice to explain, so the remark is left out.
    if (result.failed_runs > 1)
        text += "(the first of its " + std::to_string(result.failed_runs) + " failing runs of " +
                std::to_string(result.runs) + ")\n";
    // Whatever came from the tool reaches the terminal escaped.
    return text + escape_for_terminal(case_section(result)) + "\n";
}

}  // namespace

void ConsoleReporter::run_finished(const RunFinished& event) {
    // Must come first, so that the sections below start on a line of their own after the terse
    // characters.
    std::string text = end_of_cases();
    const Tally& t = event.tally;
    std::vector<const CaseResult*> failed;
    std::vector<const CaseResult*> leaked;
    for (const CaseResult& result : event.results) {
        // Failure wins over a leak: a case with both appears under failures only, and its section
        // is not printed twice.
        if (counts_as_failed(result))
            failed.push_back(&result);
        else if (!result.leaked.empty())
            leaked.push_back(&result);
    }
    std::sort(failed.begin(), failed.end(), by_name);
    std::sort(leaked.begin(), leaked.end(), by_name);

    if (!failed.empty()) {
        text += "\nfailures:\n\n";
        for (const CaseResult* result : failed)
            text += section_of(*result);
        // The names come again as a plain list, so they can be read together below the long
        // sections.
        text += "\nfailures:\n";
        for (const CaseResult* result : failed)
            text += "    " + std::string(result->entry->name) + "\n";
    }
    // Cases that passed but whose tools left processes running show their
    // runs as failed ones do, so the leak can be traced.
    if (!leaked.empty()) {
        text += "\nleaks:\n\n";
        for (const CaseResult* result : leaked)
            text += section_of(*result);
    }
    // Gathered before its heading is written, so the heading appears only when there is something
    // to list. Leftovers of failed cases are included; strays belong to no case and carry no name.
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
    // A cause that no section above shows gets a line of its own.
    const SuiteEnd end = event.outcome.end;
    // A run that failed with no failed case in the tally would otherwise give no reason. The hint
    // about leaks is the other branch, so it never stands beside a cause of failure.
    if (end == SuiteEnd::interrupted || end == SuiteEnd::report_unwritable ||
        (end == SuiteEnd::failed && t.failed == 0) || !event.outcome.report_problem.empty())
        text += "\nthe run failed: " + escape_for_terminal(outcome_reason(event.outcome, t), LineBreaks::escape) +
                "\n";
    else if (end == SuiteEnd::passed && t.leaked > 0)
        text += "\n" + count_of(t.leaked, "case") + " passed but left processes behind, which were killed; "
                "--leaks fail makes such cases fail\n";
    text += "\n" + summary_line(t, event.outcome, event.elapsed, color_) + "\n";
    if (const std::string slowest = slowest_line(event.results); report_time_ && !slowest.empty())
        text += slowest + "\n";
    text += "\n";
    out_.write(text);
}

// Looks at the state of the output when asked, because the writes above check nothing themselves.
// Ask after run_finished() to cover the closing report; an empty string means no problem.
std::string ConsoleReporter::problem() const {
    if (out_.good())
        return {};
    return "the report could not be written to standard output; check where standard output goes (a full disk, "
           "a closed pipe)";
}

}  // namespace kesh_e2e
