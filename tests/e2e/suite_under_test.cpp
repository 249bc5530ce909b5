// What running the suite under test shares on every system: the report
// taken apart, the markers read, the suite's command and its run. The
// processes behind the markers are in suite_under_test_posix.cpp and
// suite_under_test_windows.cpp.
#include "tests/e2e/suite_under_test.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>

#ifdef _WIN32
#include "base/wide_text.h"
#endif

namespace kesh_e2e::e2e {
namespace {

// ---- Reading the report ----

class Reader {
public:
    // The text is viewed, not copied, so it must outlive the Reader. at and find look without
    // moving; expect, line and take_until advance pos_, and only after the text they need was
    // found.
    explicit Reader(std::string_view text) : text_(text) {}

    bool at(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }
    void expect(std::string_view prefix) {
        if (!at(prefix))
            fail("expected '" + std::string(prefix) + "'");
        pos_ += prefix.size();
    }
    // Returns the line without its newline and moves past that newline. A last line with no
    // newline is an error, so a report cut off in mid-line is refused rather than read as
    // complete.
    std::string line() {
        const std::size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos)
            fail("unterminated line");
        std::string result(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return result;
    }
    // The result is an offset from the start of the whole text, not from pos_, which is what
    // take_until expects.
    std::size_t find(std::string_view needle) const { return text_.find(needle, pos_); }
    // end is an absolute offset at or after pos_. Callers must rule out npos first, since it would
    // become the new position. The text at end stays unread.
    std::string take_until(std::size_t end) {
        std::string result(text_.substr(pos_, end - pos_));
        pos_ = end;
        return result;
    }
    bool done() const { return pos_ == text_.size(); }
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(what + " at offset " + std::to_string(pos_) + " of the report");
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_case_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Accepts digits only, and all of them: from_chars stops at the first other character, so "12a"
// fails the end test. An empty text, a sign, a leading space or a number too large for size_t also
// gives nullopt.
std::optional<std::size_t> whole_number(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// "<d+>.<ddd>s>" closes a status line.
bool is_duration(std::string_view text) {
    if (!text.starts_with("<") || !text.ends_with("s>"))
        return false;
    // Strips the leading "<" and the closing "s>": "<0.123s>" has 8 characters, so 5 are kept,
    // "0.123". The dot is then at 1 and 5 - 1 - 1 = 3 digits follow it.
    text = text.substr(1, text.size() - 3);
    const std::size_t dot = text.find('.');
    return dot != std::string_view::npos && dot > 0 && text.size() - dot - 1 == 3 &&
           whole_number(text.substr(0, dot)) && whole_number(text.substr(dot + 1));
}

// The caller has already seen "test " at the position, which is why five characters can be dropped
// unchecked. Every line must name a new case; a repeated name is refused instead of overwriting
// the earlier status.
void parse_status_line(Reader& in, Report& report) {
    const std::string line = in.line();
    // test <name> ... <status> <duration>
    const std::string_view rest = std::string_view(line).substr(5);
    const std::size_t dots = rest.find(" ... ");
    // The duration holds no space, so the last space divides it from the status, even when the
    // status has a note with spaces. For "hook_a ... ok <0.123s>", dots is 6 and space is 13, so
    // the status is the 2 characters from 11, "ok". A space at dots + 4 or before belongs to " ...
    // " itself and means the duration is absent.
    const std::size_t space = rest.rfind(' ');
    if (dots == std::string_view::npos || space <= dots + 4)
        in.fail("not a status line: " + line);
    const std::string name(rest.substr(0, dots));
    std::string status(rest.substr(dots + 5, space - dots - 5));
    std::string note;
    constexpr std::string_view left_behind = "ok, LEFT BEHIND: ";
    // A leak is printed as an "ok" with a suffix, so it is split off first and given a status of
    // its own; with_status("ok") then does not return it. Any other note is the parenthesised
    // tail, kept with its parentheses, as "FAILED (x)" gives "FAILED" and "(x)".
    if (status.starts_with(left_behind)) {
        note = status.substr(left_behind.size());
        status = "LEFT BEHIND";
    } else if (const std::size_t open = status.find(" ("); open != std::string::npos && status.ends_with(")")) {
        note = status.substr(open + 1);
        status.resize(open);
    }
    if (!is_case_name(name) ||
        (status != "ok" && status != "FAILED" && status != "interrupted" && status != "LEFT BEHIND") ||
        !is_duration(rest.substr(space + 1)))
        in.fail("not a status line: " + line);
    if (!report.status.emplace(name, status).second)
        in.fail("case reported twice: " + name);
    if (!note.empty())
        report.notes.emplace(name, note);
}

// "file:line:column:" after "failed at ".
void parse_position(Reader& in, const std::string& text, Section& section) {
    const std::size_t last = text.size() - 1;
    const std::size_t second = text.rfind(':', last - 1);
    const std::size_t first = second == std::string::npos ? std::string::npos : text.rfind(':', second - 1);
    if (text.empty() || text[last] != ':' || first == std::string::npos || first == 0)
        in.fail("not a source position: " + text);
    const auto line = whole_number(std::string_view(text).substr(first + 1, second - first - 1));
    const auto column = whole_number(std::string_view(text).substr(second + 1, last - second - 1));
    if (!line || !column)
        in.fail("not a source position: " + text);
    section.file = text.substr(0, first);
    section.line = static_cast<int>(*line);
    section.column = static_cast<int>(*column);
}

void parse_section(Reader& in, Report& report) {
    const std::string header = in.line();
    constexpr std::string_view tail = " stdout ----";
    if (!header.starts_with("---- ") || !header.ends_with(tail))
        in.fail("not a section header: " + header);
    const std::string name = header.substr(5, header.size() - 5 - tail.size());
    Section section;

    // What the case logged comes first; the line that says how it ended follows.
    const std::string head = "case '" + name + "' ";
    // The closing line counts only at the start of a line, so the same words in the middle of a
    // logged line do not end the captured text. When nothing was logged it stands right at the
    // position, with no newline before it.
    const std::size_t at = in.at(head) ? in.find(head) : in.find("\n" + head);
    if (at == std::string_view::npos)
        in.fail("no closing line for " + name);
    // With logged text, at is the newline before the closing line; at + 1 keeps that newline in
    // captured and leaves the position on head, where expect needs it.
    section.captured = in.take_until(in.at(head) ? at : at + 1);
    in.expect(head);
    if (in.at("was interrupted\n")) {
        in.expect("was interrupted\n\n");
        section.interrupted = true;
    } else if (in.at("passed, but ")) {
        in.expect("passed, but ");
        section.leaked = true;
        section.message = in.line();
        in.expect("\n");
    } else {
        in.expect("failed at ");
        parse_position(in, in.line(), section);
        // The message ends at the next section or at the list that closes them.
        const std::size_t end = std::min(in.find("\n\n---- "), in.find("\n\n\nfailures:\n"));
        if (end == std::string_view::npos)
            in.fail("unterminated failure message of " + name);
        section.message = in.take_until(end);
        // Takes just two newlines, even before the list that closes the sections: its third
        // newline must remain for parse_report, which expects "\nfailures:\n" next.
        in.expect("\n\n");
    }
    report.section_order.push_back(name);
    if (!report.sections.emplace(name, std::move(section)).second)
        in.fail("two sections for " + name);
}

}  // namespace

std::size_t count_with_role(const std::vector<Marker>& markers, std::string_view role) {
    return static_cast<std::size_t>(
        std::count_if(markers.begin(), markers.end(), [&](const Marker& m) { return m.role == role; }));
}

// ---- Report ----

std::vector<std::string> Report::with_status(std::string_view wanted) const {
    std::vector<std::string> names;
    for (const auto& [name, status] : status)
        if (status == wanted)
            names.push_back(name);
    return names;
}

// Reads the parts in the one order the report may have them, and throws at the first text that
// does not fit, so a test that gets a Report knows that nothing was skipped. Optional parts are
// recognised by peeking with at before anything is consumed.
Report parse_report(std::string_view text) {
    Report report;
    Reader in(text);
    in.expect("\nrunning ");
    const std::string running = in.line();
    const std::size_t space = running.find(' ');
    // For "3 tests against x", space is 1, so the count is 3 and rest is " tests against x".
    // Without a space the whole line is tried as the count, rest is empty and the line is refused.
    const auto count = whole_number(std::string_view(running).substr(0, space));
    const std::string rest = space == std::string::npos ? "" : running.substr(space);
    if (!count || !(rest.starts_with(" tests against ") || rest.starts_with(" test against ")))
        in.fail("not a 'running' line: " + running);
    report.tool = rest.substr(rest.find(" against ") + 9);
    report.running = *count;
    if (in.at("jail: "))
        report.jail = in.line();

    while (in.at("test "))
        parse_status_line(in, report);

    // The heading occurs twice: followed by a blank line it opens the sections, and without one it
    // opens the indented list of names.
    if (in.at("\nfailures:\n\n")) {
        in.expect("\nfailures:\n\n");
        while (in.at("---- "))
            parse_section(in, report);
        in.expect("\nfailures:\n");
        while (in.at("    "))
            report.failure_list.push_back(in.line().substr(4));
    }
    if (in.at("\nleaks:\n\n")) {
        in.expect("\nleaks:\n\n");
        while (in.at("---- ")) {
            // parse_section appends the name it read to section_order, so the old size is the
            // index of the new section. Sections of failures and leaks share one map, so a case
            // that has a section under both is refused.
            const std::size_t before = report.section_order.size();
            parse_section(in, report);
            const std::string& name = report.section_order[before];
            if (!report.sections.at(name).leaked)
                in.fail("a section under leaks: that names no leak: " + name);
            report.leak_sections.push_back(name);
        }
    }
    if (in.at("\nleft behind:\n")) {
        in.expect("\nleft behind:\n");
        while (in.at("    "))
            report.left_behind.push_back(in.line().substr(4));
    }
    constexpr std::string_view suffix = " did not run because the run was interrupted";
    // Each closing line follows a blank line. Every pass either consumes such a line or throws, so
    // the loop ends even if the result line never comes.
    while (!in.at("\ntest result: ")) {
        in.expect("\n");
        const std::string line = in.line();
        if (line.starts_with("the run failed: ") || line.ends_with("--leaks fail makes such cases fail")) {
            report.closing.push_back(line);
            continue;
        }
        const std::size_t space_at = line.find(' ');
        const auto not_run = whole_number(std::string_view(line).substr(0, space_at));
        const std::string noun = space_at == std::string::npos ? "" : line.substr(space_at);
        if (!not_run || !line.ends_with(suffix) ||
            (noun != " selected cases" + std::string(suffix) && noun != " selected case" + std::string(suffix)))
            in.fail("not a 'did not run' line: " + line);
        report.not_run = *not_run;
    }
    in.expect("\n");
    report.summary = in.line();
    in.expect("\n");
    if (!in.done())
        in.fail("text after the summary line");
    return report;
}

// ---- Markers ----

std::vector<Marker> read_markers(const fs::path& dir) {
    std::vector<Marker> markers;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The file's name is the pid and its content the role and start time. A file with a
        // numeric name must be complete already, so one that cannot be read is an error and not a
        // reason to skip it.
        const auto pid = whole_number(name);
        if (!pid)
            continue;  // a marker still being written
        std::ifstream file(entry.path());
        Marker marker;
        marker.pid = static_cast<ProcessId>(*pid);
        if (!(file >> marker.role >> marker.start_time))
            throw std::runtime_error("unreadable marker " + entry.path().string());
        markers.push_back(std::move(marker));
    }
    return markers;
}

// Far more than a killed process needs to finish dying, far less than the
// ten minutes a hanging faulty-kesh waits before it gives up by itself.
constexpr std::chrono::seconds dying_allowance{60};

Markers::Markers() : dir_(ScratchHome::create_in(KESH_E2E_MARKER_ROOT)) {}

// Kills what a test left running, so that a failed test does not leave processes to later ones.
// Exceptions are swallowed because one that left a destructor would end the whole test program.
Markers::~Markers() {
    try {
        for (const Marker& marker : read())
            if (const std::unique_ptr<HeldProcess> process = hold_if_running(marker))
                process->kill();
    } catch (...) {
        // Only a test that already failed gets here with a broken directory.
    }
}

// The markers are read once, at the start: a process that writes its marker later is not waited
// for.
void Markers::wait_until_ended(std::string_view role) const {
    for (const Marker& marker : read())
        if (marker.role == role)
            if (const std::unique_ptr<HeldProcess> process = hold_if_running(marker))
                process->wait_ended(std::nullopt);
}

std::vector<std::string> Markers::survivors() const {
    std::vector<std::string> found;
    // One deadline serves all markers, so many slow processes cannot add up their waits: if the
    // first takes 45 s to die, the second has 15 s left.
    const auto give_up = std::chrono::steady_clock::now() + dying_allowance;
    for (const Marker& marker : read()) {
        const std::unique_ptr<HeldProcess> process = hold_if_running(marker);
        if (!process)
            continue;
        // Rounded up, so that a remainder below a millisecond still counts as 1 ms and not as
        // none.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        if (process->wait_ended(left))
            continue;  // it finished dying
        // The state is asked for before the kill, while it still describes the process as the test
        // left it.
        found.push_back("pid " + std::to_string(marker.pid) + " (" + marker.role + ") still runs" + process->state());
        process->kill();
    }
    return found;
}

std::vector<Marker> Markers::read() const { return read_markers(path()); }

std::size_t Markers::count() const { return read().size(); }

std::size_t Markers::count(std::string_view role) const { return count_with_role(read(), role); }

// ---- Starting the suite ----

Command suite_command(std::string_view fault, const std::vector<std::string>& args, const fs::path& tmpdir,
                      const fs::path& marker_dir) {
    // Only describes the run; nothing starts until the command is given to run_suite or
    // run_command.
    Command command;
    command.program = KESH_E2E_FAULTY;
    command.args = args;
    command.set_env("KESH_FAULT", std::string(fault));  // empty: no fault, whatever this process has
    set_temporary_directory(command, tmpdir);
    command.set_env("KESH_MARKER_DIR", path_text(marker_dir));
    return command;
}

void set_temporary_directory(Command& command, const fs::path& dir) {
#ifdef _WIN32
    // GetTempPathW takes TMP, else TEMP: both, so neither of this process's leaks through.
    command.set_env("TMP", path_text(dir));
    command.set_env("TEMP", path_text(dir));
#else
    command.set_env("TMPDIR", path_text(dir));
#endif
}

std::string path_text(const fs::path& path) {
#ifdef _WIN32
    return narrow(path.native());
#else
    return path.string();
#endif
}

RunResult run_suite(const Command& command) {
    RunLimits limits;
    limits.timeout = std::chrono::minutes(4);
    // The two amounts are 64 MiB and 1 MiB. parse_report accepts only a whole report, up to its
    // summary line, so the limit must leave room for the longest one.
    limits.keep = {std::size_t{64} << 20, std::size_t{1} << 20};
    return run_command(command, "", limits);
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(path_text(entry.path().filename()));
    // A directory is listed in no particular order; sorting lets tests compare the names with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string>& case_source_lines() {
    // Read on the first call and kept for the life of the process. If reading throws, the static
    // stays uninitialised and the next call tries again. Source line n is at index n - 1.
    static const std::vector<std::string> lines = [] {
        std::ifstream file(KESH_CASES_SOURCE);
        if (!file)
            throw std::runtime_error("cannot read " KESH_CASES_SOURCE);
        std::vector<std::string> result;
        for (std::string text; std::getline(file, text);)
            result.push_back(text);
        return result;
    }();
    return lines;
}

std::string case_statement_at(int line) {
    const std::vector<std::string>& lines = case_source_lines();
    if (line < 1 || static_cast<std::size_t>(line) > lines.size())
        return {};
    // A statement starts after a line that ends one (";"), or opens or
    // closes a block, and ends with the first line that ends in ";".
    const auto ends_statement = [](const std::string& text) {
        // Trailing blanks are ignored. A blank line ends nothing, so blank lines directly above a
        // statement are returned as part of it.
        const std::size_t last = text.find_last_not_of(" \t");
        return last != std::string::npos && (text[last] == ';' || text[last] == '{' || text[last] == '}');
    };
    std::size_t first = static_cast<std::size_t>(line - 1);
    while (first > 0 && !ends_statement(lines[first - 1]))
        --first;
    std::string statement;
    for (std::size_t i = first; i < lines.size(); ++i) {
        statement += lines[i];
        if (i + 1 >= static_cast<std::size_t>(line) && ends_statement(lines[i]))
            break;
        statement += '\n';
    }
    return statement;
}

}  // namespace kesh_e2e::e2e
