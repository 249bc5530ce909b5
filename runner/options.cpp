/*
 * Turns command-line arguments into a RunnerOptions, or into a UsageError at the first argument
 * that cannot be taken, and builds the help text from the same table. The parser splits an
 * argument into name and value, looks up its row and calls that row's set function, which writes
 * straight into the options and returns false to refuse the value. Whether a row names a value
 * decides if one is expected, and the row's own texts word the errors. The help walks the same
 * rows, so a new row is parsed and documented without further code.
 */
#include "runner/options.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

namespace kesh_e2e {
namespace {

// Far past any load a machine runs in a sensible time, yet small enough that
// the counts the checks derive from it cannot overflow.
constexpr unsigned max_stress_scale = 1000;

// The whole text must be the number: "12x" stops at the 'x' and is refused, as are "", "+5" and a
// number too large for Number. `out` may already hold 12 when "12x" is refused, so callers parse
// into a local variable and copy it only on success.
template <class Number>
bool parse_unsigned(std::string_view text, Number& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Seconds as a plain decimal number, such as "60", "0.5" or ".5". Only zero
// means no limit: a positive value is rounded to the nearest millisecond
// (halves up), but never to 0. The digits are read exactly, without floating
// point, whose std::from_chars not every C++ library has.
bool parse_seconds(std::string_view text, std::chrono::milliseconds& out) {
    // Keeps the sums below far from overflow: the limit in milliseconds is 10^12, which a long
    // long holds easily.
    constexpr long long max_seconds = 1'000'000'000;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Without a point, find gives npos and min turns it into the text's length, so that everything
    // counts as whole seconds. "5." has an empty fraction and is accepted; only "" and "." have
    // both parts empty.
    const std::size_t point = std::min(text.find('.'), text.size());
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point < text.size() ? text.substr(point + 1) : std::string_view();
    if (whole.empty() && fraction.empty())
        return false;
    // Must come before the loops, which subtract '0' unchecked. It also refuses signs, exponents
    // and a second point: "1.2.3" leaves "2.3" as the fraction, and its point is no digit.
    if (!std::all_of(whole.begin(), whole.end(), is_digit) || !std::all_of(fraction.begin(), fraction.end(), is_digit))
        return false;
    long long seconds = 0;
    for (const char c : whole) {
        seconds = seconds * 10 + (c - '0');
        // Tested after each digit, so a very long row of digits is refused before `seconds` can
        // overflow. Leading zeros do no harm.
        if (seconds > max_seconds)
            return false;
    }
    long long millis = 0;
    // Missing digits count as zeros: ".5" becomes 5, 50, 500 milliseconds.
    for (std::size_t i = 0; i < 3; ++i)
        millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    // The fourth digit alone decides the rounding. "1.9996" gives 999 + 1 = 1000 milliseconds,
    // which the addition below carries over to 2000 in total.
    if (fraction.size() > 3 && fraction[3] >= '5')
        ++millis;
    const long long total = seconds * 1000 + millis;
    // The loop lets exactly 1000000000 seconds through, so a fraction on top of it, as in
    // "1000000000.5", is caught here.
    if (total > max_seconds * 1000)
        return false;
    // Looks at the digits rather than the rounded total: "0.0001" rounds to 0 but has a nonzero
    // digit, so it becomes 1 millisecond, while "0.000" stays 0 and means no limit.
    const bool positive = std::any_of(text.begin(), text.end(), [](char c) { return c >= '1' && c <= '9'; });
    out = std::chrono::milliseconds(std::max(total, positive ? 1LL : 0LL));
    return true;
}

// Sets `field` to the choice named `value`, or refuses it.
template <class Choice, std::size_t count>
bool choose(Choice& field, std::string_view value, const std::pair<std::string_view, Choice> (&choices)[count]) {
    // Names are compared exactly, case included, and `field` keeps its value when none matches.
    // Choice is deduced from `field` and `count` from the length of the braced list, so a caller
    // just lists its pairs.
    for (const auto& [name, choice] : choices)
        if (name == value) {
            field = choice;
            return true;
        }
    return false;
}

// Zero is refused like a malformed number, and `out` is written only on success.
bool parse_count(std::string_view text, unsigned& out) {
    unsigned number = 0;
    if (!parse_unsigned(text, number) || number == 0)
        return false;
    out = number;
    return true;
}

// Every option, in the order of the help. A new option is one more row: its
// spellings, the words of its errors, what it sets and its help.
constexpr OptionRow rows[] = {
    {.name = "--kesh", .value_name = "PATH", .needs = "the path of a kesh executable",
     .set = [](RunnerOptions& o, std::string_view v) { o.tool = std::string(v); return !v.empty(); },
     .help = "Check the kesh at PATH instead of the one this suite\n"
             "was built with (a relative PATH is taken from the\n"
             "current directory; a NAME without a slash is looked\n"
             "for on the PATH, as a shell does)"},
    {.name = "--exact", .set = [](RunnerOptions& o, std::string_view) { return o.exact = true; },
     .help = "Match FILTERS and --skip patterns against whole names"},
    {.name = "--skip", .value_name = "PATTERN", .needs = "a pattern",
     .set = [](RunnerOptions& o, std::string_view v) { o.skips.emplace_back(v); return true; },
     .help = "Skip the cases whose names contain PATTERN (repeatable)"},
    {.name = "--list", .set = [](RunnerOptions& o, std::string_view) { return o.list = true; },
     .help = "List the selected cases instead of running them, as\n"
             "'NAME: test' lines and their count (--format terse:\n"
             "without the count; json: one event per case)"},
    {.name = "--no-tests", .value_name = "WHAT", .needs = "one of pass, warn, fail", .must_be = "pass, warn or fail",
     .set = [](RunnerOptions& o, std::string_view v) {
         return choose(o.no_tests, v,
                       {{"pass", NoTestsChoice::pass}, {"warn", NoTestsChoice::warn}, {"fail", NoTestsChoice::fail}});
     },
     .help = "When no case is selected: pass (the default), warn\n"
             "on standard error, or fail (exit 101; for CI)"},
    {.name = "--test-threads", .value_name = "N", .needs = "a number", .must_be = "a whole number of at least 1",
     .set = [](RunnerOptions& o, std::string_view v) {
         // o.threads is an optional, so the number is parsed into a plain variable first; the
         // option stays empty unless a valid count was given.
         unsigned threads = 0;
         const bool taken = parse_count(v, threads);
         if (taken)
             o.threads = threads;
         return taken;
     },
     .help = "Run at most N cases at once (default: all selected)"},
    {.name = "--timeout", .value_name = "SECS", .needs = "a number of seconds",
     .must_be = "a number of seconds (0 for no limit)",
     .set = [](RunnerOptions& o, std::string_view v) { return parse_seconds(v, o.timeout); },
     .help = "Limit each run of kesh to SECS seconds (default 60;\n"
             "0 means no limit)"},
    {.name = "--nocapture", .alias = "--no-capture",
     .set = [](RunnerOptions& o, std::string_view) { return o.nocapture = true; },
     .help = "Show each case's output and tool transcripts as they\n"
             "happen instead of only for failed cases (each line\n"
             "starts with [CASE] when several cases run at once)"},
    {.name = "--format", .value_name = "FORMAT", .needs = "one of pretty, terse, json",
     .must_be = "pretty, terse or json",
     .set = [](RunnerOptions& o, std::string_view v) {
         // --quiet sets the same field, so whichever of the two comes last on the command line
         // wins.
         return choose(o.format, v,
                       {{"pretty", ReportFormat::pretty}, {"terse", ReportFormat::terse}, {"json", ReportFormat::json}});
     },
     .help = "Write the report as pretty (a line per case), terse\n"
             "(a character per case) or json (one JSON object per\n"
             "line per event)"},
    {.name = "--quiet", .short_name = "-q",
     .set = [](RunnerOptions& o, std::string_view) { o.format = ReportFormat::terse; return true; },
     .help = "The same as --format terse"},
    {.name = "--repeat", .value_name = "N", .needs = "a number", .must_be = "a whole number of at least 1",
     .set = [](RunnerOptions& o, std::string_view v) { return parse_count(v, o.repeat); },
     .help = "Run each selected case N times, each in a fresh home,\n"
             "and say how many of its runs failed; a case's time\n"
             "then adds up its runs, which run side by side"},
    {.name = "--report-time", .set = [](RunnerOptions& o, std::string_view) { return o.report_time = true; },
     .help = "End the report with the three slowest cases"},
    {.name = "--stress", .set = [](RunnerOptions& o, std::string_view) { return o.stress = true; },
     .help = "Also run the stress checks, beside the cases: many kesh\n"
             "runs at once on one home, every message handed over\n"
             "exactly once"},
    {.name = "--stress-scale", .value_name = "N", .needs = "a number", .must_be = "a whole number from 1 to 1000",
     .set = [](RunnerOptions& o, std::string_view v) {
         unsigned scale = 0;
         // Checked before storing, so that stress_scale stays within 1 to 1000: both 0 and 1001
         // are refused.
         if (!parse_unsigned(v, scale) || scale == 0 || scale > max_stress_scale)
             return false;
         o.stress_scale = scale;
         return true;
     },
     .help = "Multiply the stress checks' load by N (default 1)"},
    {.name = "--stress-seed", .value_name = "N", .needs = "a number",
     .must_be = "a whole number, as a failed stress check prints it",
     .set = [](RunnerOptions& o, std::string_view v) {
         // Zero is a valid seed here, unlike in the counts. The optional field tells a given seed
         // of 0 from no seed at all.
         std::uint64_t seed = 0;
         if (!parse_unsigned(v, seed))
             return false;
         o.stress_seed = seed;
         return true;
     },
     .help = "Repeat the schedule of sends that a failed stress\n"
             "check printed (default: a new one each run)"},
    {.name = "--color", .alias = "--colour", .value_name = "WHEN", .needs = "one of auto, always, never",
     .must_be = "auto, always or never",
     .set = [](RunnerOptions& o, std::string_view v) {
         // "auto" is a C++ keyword, so its enumerator is called automatic.
         return choose(o.color, v,
                       {{"auto", ColorChoice::automatic}, {"always", ColorChoice::always}, {"never", ColorChoice::never}});
     },
     .help = "Colour the report: auto, always or never (default auto:\n"
             "only on a terminal)"},
    {.name = "--junit", .value_name = "PATH", .needs = "a file path",
     .set = [](RunnerOptions& o, std::string_view v) { o.junit_path = std::string(v); return !v.empty(); },
     .help = "Also write a JUnit XML report to PATH"},
    {.name = "--leaks", .value_name = "WHAT", .needs = "one of report, fail", .must_be = "report or fail",
     .set = [](RunnerOptions& o, std::string_view v) {
         return choose(o.leaks, v, {{"report", LeakPolicy::report}, {"fail", LeakPolicy::fail}});
     },
     .help = "What a case whose kesh leaves processes running (which\n"
             "the suite kills) gets: report (the default: it passes,\n"
             "and every report names them) or fail"},
    {.name = "--sandbox", .value_name = "WHEN", .needs = "one of auto, require, off",
     .must_be = "auto, require or off",
     .set = [](RunnerOptions& o, std::string_view v) {
         return choose(o.sandbox, v,
                       {{"auto", SandboxChoice::automatic}, {"require", SandboxChoice::require},
                        {"off", SandboxChoice::off}});
     },
     .help = "Jail each kesh run to its home and temporary directory:\n"
             "auto (the default: where the system can, and the report\n"
             "says what is confined), require (refuse to run unless\n"
             "writes, tracing and signals are all confined) or off"},
    {.name = "--version", .short_name = "-V",
     .set = [](RunnerOptions& o, std::string_view) { return o.version = true; },
     .help = "Show the suite's version, the kesh it checks by default\n"
             "and the jail this build can use"},
    {.name = "--help", .short_name = "-h", .set = [](RunnerOptions& o, std::string_view) { return o.help = true; },
     .help = "Show this help"},
};

// Only complete spellings match: neither "--time" nor joined short options such as "-qh" find a
// row. The empty checks keep a row without a short name or alias from matching an empty spelling.
// The pointer leads into the constant table and stays valid.
const OptionRow* find_option(std::string_view spelling) {
    for (const OptionRow& row : rows)
        if (spelling == row.name || (!row.short_name.empty() && spelling == row.short_name) ||
            (!row.alias.empty() && spelling == row.alias))
            return &row;
    return nullptr;
}

// The column where the help of each option starts.
constexpr std::size_t help_column = 27;

}  // namespace

std::span<const OptionRow> option_table() { return rows; }

std::string option_spelling(const OptionRow& row) {
    // Six spaces are as wide as "  -q, ", so the long names line up whether or not a row has a
    // short one.
    std::string text = row.short_name.empty() ? "      " : "  " + std::string(row.short_name) + ", ";
    text += row.name;
    if (!row.value_name.empty())
        text += " " + std::string(row.value_name);
    return text;
}

// Arguments are taken from left to right: a repeated option overwrites its earlier value, while
// filters and --skip patterns add up. The result holds its own copies of the texts, so `args` need
// not outlive the call. Even after --help, a later bad argument still makes the whole result an
// error.
std::variant<RunnerOptions, UsageError> parse_options(std::span<const std::string_view> args) {
    RunnerOptions options;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // The empty check must precede arg[0]. A lone "-" is a filter, and after "--" so is
        // everything else, even "--list".
        if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
            options.filters.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Options that take a value accept both "--name value" and "--name=value".
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Only long options are split, at the first '=': "--kesh=/a=b" gives the value "/a=b",
        // while "-q=x" stays whole and is unknown. "--junit=" gives a value that is present but
        // empty, so the next argument is not taken for it.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const OptionRow* row = find_option(name);
        if (row == nullptr)
            return UsageError{"unknown option '" + std::string(arg) + "'"};
        if (row->value_name.empty()) {
            // Tests whether a value is present, not whether it has text, so "--list=" is refused
            // too.
            if (value)
                return UsageError{"option '" + std::string(name) + "' takes no value"};
            // The result can be ignored, as the rows without a value return true in every case.
            row->set(options, {});
            continue;
        }
        // Uses the row's main name, so an error about "--colour" speaks of '--color'.
        const std::string named = "option '" + std::string(row->name) + "'";
        if (!value) {
            if (i + 1 >= args.size())
                return UsageError{named + " needs " + std::string(row->needs)};
            // The next argument is the value whatever it looks like: "--skip --list" skips names
            // containing "--list". Advancing `i` keeps the loop from reading it again as an
            // option.
            value = args[++i];
        }
        if (!row->set(options, *value)) {
            // This is the path of --kesh and --junit, which refuse nothing but an empty value.
            if (row->must_be.empty())
                return UsageError{named + " needs " + std::string(row->needs)};
            return UsageError{named + " must be " + std::string(row->must_be) + ", got '" + std::string(*value) + "'"};
        }
    }
    return options;
}

std::string usage_text(std::string_view program) {
    std::string text = "Usage: ";
    text += program;
    text += R"( [OPTIONS] [FILTERS...]

Runs the end-to-end cases for kesh. With FILTERS, only the cases whose names
contain one of them run; the others count as filtered out.

Options:
)";
    for (const OptionRow& row : rows) {
        std::string line = option_spelling(row);
        // "      --timeout SECS" has 20 characters and is padded to 27. A spelling of 27 or more
        // would still get one space before its help.
        line.resize(std::max(help_column, line.size() + 1), ' ');
        std::string_view help = row.help;
        // Writes each help line that ends in a newline; the last one has none and is written after
        // the loop. `line` holds the spelling for the first line and only blanks for those that
        // follow.
        for (std::size_t end = help.find('\n'); end != std::string_view::npos; end = help.find('\n')) {
            text += line;
            text += help.substr(0, end);
            text += '\n';
            line.assign(help_column, ' ');
            help.remove_prefix(end + 1);
        }
        text += line;
        text += help;
        text += '\n';
    }
    text += R"(
Exit status: 0 when every case that ran passed, 101 when any failed, when no
case was selected under --no-tests fail, when the command line was invalid,
when something could not be cleaned up or when a report could not be written;
128 + the signal number when stopped by a signal (SIGHUP 129, SIGINT 130,
SIGQUIT 131, SIGTERM 143, and so on for every signal that would end it).
)";
    return text;
}

}  // namespace kesh_e2e
