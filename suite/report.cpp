/*
 * Reduces case results to counts and writes them to the console as text. tally builds the counts,
 * passed judges them, and summary_line puts both into words. A ConsoleReport is driven in order:
 * begin, then case_finished as each case ends, then finish with the whole list. In quiet mode the
 * column count built up by case_finished tells finish whether a line is still open.
 */
#include "suite/report.h"

#include <algorithm>
#include <cstdio>

#include "hook/utf8.h"

namespace kesh_e2e {
namespace {
constexpr const char* green = "\x1b[32m";
constexpr const char* red = "\x1b[31m";
constexpr const char* yellow = "\x1b[33m";
// Counts outcome characters, not bytes, so colour codes do not shorten a quiet line.
constexpr std::size_t quiet_width = 88;
}  // namespace

Tally tally(const std::vector<CaseResult>& results, std::size_t filtered_out, std::size_t selected) {
    Tally t;
    for (const CaseResult& result : results) {
        switch (result.outcome) {
            case Outcome::passed: ++t.passed; break;
            case Outcome::failed: ++t.failed; break;
            case Outcome::ignored: ++t.ignored; break;
            case Outcome::interrupted: ++t.interrupted; break;
        }
    }
    // Leftovers are counted whatever the outcome: a case that passed but left 2 things adds 1 to
    // passed and 2 to leftovers, which is enough to fail the run.
    for (const CaseResult& result : results)
        t.leftovers += result.leftovers.size();
    t.filtered_out = filtered_out;
    // Ignored cases have a result too, so only cases without one count as not run: 10 selected and
    // 7 results give 3. The sizes are unsigned, and the comparison keeps the subtraction from
    // wrapping round.
    t.not_run = selected > results.size() ? selected - results.size() : 0;
    return t;
}

// Only a count of exactly 1 stays singular, so zero reads "0 tests". The "s" goes on the end of
// the whole noun.
std::string count_of(std::size_t count, std::string_view noun) {
    std::string text = std::to_string(count) + " " + std::string(noun);
    if (count != 1)
        text += "s";
    return text;
}

// snprintf rounds to the decimals asked for: 1234 ms gives "1.23s" with 2 and "1.234s" with 3.
std::string format_seconds(std::chrono::nanoseconds elapsed, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*fs", decimals, std::chrono::duration<double>(elapsed).count());
    return buffer;
}

// Ignored and filtered-out cases do not count against the run, so a run that selected nothing
// passes.
bool passed(const Tally& t) { return t.failed == 0 && t.interrupted == 0 && t.not_run == 0 && t.leftovers == 0; }

// The verdict comes from passed, not from the failed count, so a run with one leftover and no
// failed case reads "FAILED" next to "0 failed".
std::string summary_line(const Tally& t, std::chrono::nanoseconds elapsed, bool color) {
    const bool ok = passed(t);
    std::string verdict = ok ? "ok" : "FAILED";
    if (color)
        verdict = std::string(ok ? green : red) + verdict + "\x1b[0m";
    // An interrupted case did not pass; it is listed under failures and counted with them.
    return "test result: " + verdict + ". " + std::to_string(t.passed) + " passed; " +
           std::to_string(t.failed + t.interrupted) + " failed; " + std::to_string(t.ignored) + " ignored; 0 measured; " + std::to_string(t.filtered_out) +
           " filtered out; finished in " + format_seconds(elapsed);
}

// The reset code follows the text directly, so the colour cannot run on into what is written next.
std::string ConsoleReport::paint(std::string_view text, const char* color) const {
    if (!style_.color)
        return std::string(text);
    return std::string(color) + std::string(text) + "\x1b[0m";
}

void ConsoleReport::begin(std::size_t selected) {
    out_ << "\nrunning " << count_of(selected, "test") << "\n";
    out_.flush();
}

// Each call flushes, so progress shows while other cases still run. result.entry is dereferenced
// for the name and must not be null.
void ConsoleReport::case_finished(const CaseResult& result) {
    if (style_.quiet) {
        switch (result.outcome) {
            case Outcome::passed: out_ << paint(".", green); break;
            case Outcome::failed: out_ << paint("F", red); break;
            case Outcome::ignored: out_ << paint("i", yellow); break;
            case Outcome::interrupted: out_ << paint("I", red); break;
        }
        // The count goes up before the test, so the break comes after the 88th character and not
        // before the first. It is never reset, because finish needs it.
        if (++quiet_column_ % quiet_width == 0)
            out_ << "\n";
        out_.flush();
        return;
    }
    out_ << "test " << result.entry->name << " ... ";
    switch (result.outcome) {
        case Outcome::passed: out_ << paint("ok", green); break;
        case Outcome::failed: out_ << paint("FAILED", red); break;
        case Outcome::interrupted: out_ << paint("interrupted", red); break;
        case Outcome::ignored:
            out_ << paint("ignored", yellow);
            if (!result.message.empty())
                out_ << ", " << result.message;
            break;
    }
    // An ignored case gets no duration; the others end like "ok <0.012s>".
    if (result.outcome != Outcome::ignored)
        out_ << " <" << format_seconds(result.duration, 3) << ">";
    out_ << "\n";
    out_.flush();
}

void ConsoleReport::finish(const std::vector<CaseResult>& results, const Tally& t,
                           std::chrono::nanoseconds elapsed, const std::vector<std::string>& strays) {
    // Closes a quiet line left open: after 90 cases, 90 % 88 is 2 and a break is due. After 88 the
    // break is already written, and after none there is no line to close.
    if (style_.quiet && quiet_column_ % quiet_width != 0)
        out_ << "\n";

    // These pointers lead into results, which must stay unchanged until the report is written.
    std::vector<const CaseResult*> failed;
    for (const CaseResult& result : results)
        if (result.outcome == Outcome::failed || result.outcome == Outcome::interrupted)
            failed.push_back(&result);
    // Results arrive in the order in which cases ended, which can differ from run to run; sorting
    // by name keeps the failure list steady.
    std::sort(failed.begin(), failed.end(),
              [](const CaseResult* a, const CaseResult* b) { return a->entry->name < b->entry->name; });

    if (!failed.empty()) {
        out_ << "\nfailures:\n\n";
        for (const CaseResult* result : failed) {
            out_ << "---- " << result->entry->name << " stdout ----\n";
            // Whatever came from the tool reaches the terminal escaped.
            const std::string captured = escape_for_terminal(result->captured);
            out_ << captured;
            if (!captured.empty() && captured.back() != '\n')
                out_ << "\n";
            // An interrupted case has no failed check to point at, so its file, line and message
            // are not printed.
            if (result->outcome == Outcome::interrupted) {
                out_ << "case '" << result->entry->name << "' was interrupted\n\n";
                continue;
            }
            out_ << "case '" << result->entry->name << "' failed at " << result->file << ":" << result->line << ":"
                 << result->column << ":\n"
                 << escape_for_terminal(result->message) << "\n\n";
        }
        out_ << "\nfailures:\n";
        for (const CaseResult* result : failed)
            out_ << "    " << result->entry->name << "\n";
    }
    // Kept apart from the failures, since a case that passed can leave things behind too. These
    // stay in the order of results, unsorted.
    std::vector<const CaseResult*> leaving;
    for (const CaseResult& result : results)
        if (!result.leftovers.empty())
            leaving.push_back(&result);
    if (!leaving.empty() || !strays.empty()) {
        out_ << "\nleft behind:\n";
        for (const CaseResult* result : leaving)
            for (const std::string& leftover : result->leftovers)
                out_ << "    " << result->entry->name << ": " << escape_for_terminal(leftover, LineBreaks::escape)
                     << "\n";
        // Strays belong to no known case, so they are printed without a case name.
        for (const std::string& stray : strays)
            out_ << "    " << escape_for_terminal(stray, LineBreaks::escape) << "\n";
    }
    if (t.not_run > 0)
        out_ << "\n" << count_of(t.not_run, "selected case") << " did not run because the run was interrupted\n";
    out_ << "\n" << summary_line(t, elapsed, style_.color) << "\n\n";
    out_.flush();
}

}  // namespace kesh_e2e
