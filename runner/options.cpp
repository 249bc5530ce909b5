#include "runner/options.h"

#include <algorithm>
#include <charconv>

namespace kesh_e2e {
namespace {

// Far past any load a machine runs in a sensible time, yet small enough that
// the counts the checks derive from it cannot overflow.
constexpr unsigned max_stress_scale = 1000;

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
    constexpr long long max_seconds = 1'000'000'000;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t point = std::min(text.find('.'), text.size());
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point < text.size() ? text.substr(point + 1) : std::string_view();
    if (whole.empty() && fraction.empty())
        return false;
    if (!std::all_of(whole.begin(), whole.end(), is_digit) || !std::all_of(fraction.begin(), fraction.end(), is_digit))
        return false;
    long long seconds = 0;
    for (const char c : whole) {
        seconds = seconds * 10 + (c - '0');
        if (seconds > max_seconds)
            return false;
    }
    long long millis = 0;
    for (std::size_t i = 0; i < 3; ++i)
        millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    if (fraction.size() > 3 && fraction[3] >= '5')
        ++millis;
    const long long total = seconds * 1000 + millis;
    if (total > max_seconds * 1000)
        return false;
    const bool positive = std::any_of(text.begin(), text.end(), [](char c) { return c >= '1' && c <= '9'; });
    out = std::chrono::milliseconds(std::max(total, positive ? 1LL : 0LL));
    return true;
}

}  // namespace

std::variant<RunnerOptions, UsageError> parse_options(std::span<const std::string_view> args) {
    RunnerOptions options;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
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
        std::optional<std::string_view> inline_value;
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        auto take_value = [&](std::string_view& value) -> bool {
            if (inline_value) {
                value = *inline_value;
                return true;
            }
            if (i + 1 >= args.size())
                return false;
            value = args[++i];
            return true;
        };
        auto flag = [&](bool& field) -> std::optional<UsageError> {
            if (inline_value)
                return UsageError{"option '" + std::string(name) + "' takes no value"};
            field = true;
            return std::nullopt;
        };

        std::optional<UsageError> error;
        std::string_view value;
        if (name == "--help" || name == "-h") {
            error = flag(options.help);
        } else if (name == "--version" || name == "-V") {
            error = flag(options.version);
        } else if (name == "--report-time") {
            error = flag(options.report_time);
        } else if (name == "--no-tests") {
            if (!take_value(value))
                return UsageError{"option '--no-tests' needs one of pass, warn, fail"};
            if (value == "pass")
                options.no_tests = NoTestsChoice::pass;
            else if (value == "warn")
                options.no_tests = NoTestsChoice::warn;
            else if (value == "fail")
                options.no_tests = NoTestsChoice::fail;
            else
                return UsageError{"option '--no-tests' must be pass, warn or fail, got '" + std::string(value) + "'"};
        } else if (name == "--stress") {
            error = flag(options.stress);
        } else if (name == "--stress-scale") {
            unsigned scale = 0;
            if (!take_value(value))
                return UsageError{"option '--stress-scale' needs a number"};
            if (!parse_unsigned(value, scale) || scale == 0 || scale > max_stress_scale)
                return UsageError{"option '--stress-scale' must be a whole number from 1 to " +
                                  std::to_string(max_stress_scale) + ", got '" + std::string(value) + "'"};
            options.stress_scale = scale;
        } else if (name == "--stress-seed") {
            std::uint64_t seed = 0;
            if (!take_value(value))
                return UsageError{"option '--stress-seed' needs a number"};
            if (!parse_unsigned(value, seed))
                return UsageError{"option '--stress-seed' must be a whole number, as a failed stress check prints it, "
                                  "got '" + std::string(value) + "'"};
            options.stress_seed = seed;
        } else if (name == "--list") {
            error = flag(options.list);
        } else if (name == "--exact") {
            error = flag(options.exact);
        } else if (name == "--quiet" || name == "-q") {
            bool quiet = false;
            error = flag(quiet);
            options.format = ReportFormat::terse;
        } else if (name == "--format") {
            if (!take_value(value))
                return UsageError{"option '--format' needs one of pretty, terse, json"};
            if (value == "pretty")
                options.format = ReportFormat::pretty;
            else if (value == "terse")
                options.format = ReportFormat::terse;
            else if (value == "json")
                options.format = ReportFormat::json;
            else
                return UsageError{"option '--format' must be pretty, terse or json, got '" + std::string(value) + "'"};
        } else if (name == "--kesh") {
            if (!take_value(value) || value.empty())
                return UsageError{"option '--kesh' needs the path of a kesh executable"};
            options.tool = std::string(value);
        } else if (name == "--repeat") {
            unsigned repeat = 0;
            if (!take_value(value))
                return UsageError{"option '--repeat' needs a number"};
            if (!parse_unsigned(value, repeat) || repeat == 0)
                return UsageError{"option '--repeat' must be a whole number of at least 1, got '" +
                                  std::string(value) + "'"};
            options.repeat = repeat;
        } else if (name == "--nocapture" || name == "--no-capture") {
            error = flag(options.nocapture);
        } else if (name == "--skip") {
            if (!take_value(value))
                return UsageError{"option '--skip' needs a pattern"};
            options.skips.emplace_back(value);
        } else if (name == "--test-threads") {
            unsigned threads = 0;
            if (!take_value(value))
                return UsageError{"option '--test-threads' needs a number"};
            if (!parse_unsigned(value, threads) || threads == 0)
                return UsageError{"option '--test-threads' must be a whole number of at least 1, got '" +
                                  std::string(value) + "'"};
            options.threads = threads;
        } else if (name == "--timeout") {
            if (!take_value(value))
                return UsageError{"option '--timeout' needs a number of seconds"};
            if (!parse_seconds(value, options.timeout))
                return UsageError{"option '--timeout' must be a number of seconds (0 for no limit), got '" +
                                  std::string(value) + "'"};
        } else if (name == "--color" || name == "--colour") {
            if (!take_value(value))
                return UsageError{"option '--color' needs one of auto, always, never"};
            if (value == "auto")
                options.color = ColorChoice::automatic;
            else if (value == "always")
                options.color = ColorChoice::always;
            else if (value == "never")
                options.color = ColorChoice::never;
            else
                return UsageError{"option '--color' must be auto, always or never, got '" + std::string(value) + "'"};
        } else if (name == "--leaks") {
            if (!take_value(value))
                return UsageError{"option '--leaks' needs one of report, fail"};
            if (value == "report")
                options.leaks = LeakPolicy::report;
            else if (value == "fail")
                options.leaks = LeakPolicy::fail;
            else
                return UsageError{"option '--leaks' must be report or fail, got '" + std::string(value) + "'"};
        } else if (name == "--junit") {
            if (!take_value(value) || value.empty())
                return UsageError{"option '--junit' needs a file path"};
            options.junit_path = std::string(value);
        } else {
            return UsageError{"unknown option '" + std::string(arg) + "'"};
        }
        if (error)
            return *error;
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
      --kesh PATH          Check the kesh at PATH instead of the one this suite
                           was built with (a relative PATH is taken from the
                           current directory; a NAME without a slash is looked
                           for on the PATH, as a shell does)
      --exact              Match FILTERS and --skip patterns against whole names
      --skip PATTERN       Skip the cases whose names contain PATTERN (repeatable)
      --list               List the selected cases instead of running them, as
                           'NAME: test' lines and their count (--format terse:
                           without the count; json: one event per case)
      --no-tests WHAT      When no case is selected: pass (the default), warn
                           on standard error, or fail (exit 101; for CI)
      --test-threads N     Run at most N cases at once (default: all selected)
      --timeout SECS       Limit each run of kesh to SECS seconds (default 60;
                           0 means no limit)
      --nocapture          Show each case's output and tool transcripts as they
                           happen instead of only for failed cases (each line
                           starts with [CASE] when several cases run at once)
      --format FORMAT      Write the report as pretty (a line per case), terse
                           (a character per case) or json (one JSON object per
                           line per event)
  -q, --quiet              The same as --format terse
      --repeat N           Run each selected case N times, each in a fresh home,
                           and say how many of its runs failed
      --report-time        End the report with the three slowest cases
      --stress             Also run the stress checks: many kesh runs at once on
                           one home, every message handed over exactly once
      --stress-scale N     Multiply the stress checks' load by N (default 1)
      --stress-seed N      Repeat the schedule of sends that a failed stress
                           check printed (default: a new one each run)
      --color WHEN         Colour the report: auto, always or never (default auto:
                           only on a terminal)
      --junit PATH         Also write a JUnit XML report to PATH
      --leaks WHAT         What a case whose kesh leaves processes running (which
                           the suite kills) gets: report (the default: it passes,
                           and every report names them) or fail
  -V, --version            Show the suite's version and the kesh it checks by
                           default
  -h, --help               Show this help

Exit status: 0 when every case that ran passed, 101 when any failed, when no
case was selected under --no-tests fail, when the command line was invalid,
when something could not be cleaned up or when a report could not be written;
128 + the signal number when stopped by a signal (SIGHUP 129, SIGINT 130,
SIGQUIT 131, SIGTERM 143, and so on for every signal that would end it).
)";
    return text;
}

}  // namespace kesh_e2e
