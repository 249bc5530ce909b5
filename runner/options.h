// The runner's command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "check/case_context.h"
#include "runner/jail_state.h"

namespace kesh_e2e {

enum class ColorChoice { automatic, always, never };

// How the report is written on standard output: a line per case, a
// character per case, or one JSON object per event.
enum class ReportFormat { pretty, terse, json };

// What a selection that matches no case makes of the run: nothing, a warning
// on standard error, or a failure (for CI scripts, where a mistyped filter
// would otherwise pass).
enum class NoTestsChoice { pass, warn, fail };

struct RunnerOptions {
    std::vector<std::string> filters;  // run cases whose names contain any of these
    std::vector<std::string> skips;    // and not those that contain any of these
    bool exact = false;                // filters and skips match whole names
    bool list = false;
    bool help = false;
    bool version = false;
    ReportFormat format = ReportFormat::pretty;  // -q is --format terse
    bool nocapture = false;
    std::optional<unsigned> threads;
    std::chrono::milliseconds timeout{60'000};  // per tool run; zero means none
    ColorChoice color = ColorChoice::automatic;
    std::optional<std::string> junit_path;
    std::optional<std::string> tool;  // --kesh: the program to check, as given
    unsigned repeat = 1;              // runs of each selected case
    LeakPolicy leaks = LeakPolicy::report;  // --leaks: whether a case whose tool leaves processes running fails
    NoTestsChoice no_tests = NoTestsChoice::pass;
    bool report_time = false;  // a closing line naming the slowest cases
    bool stress = false;       // also run the stress checks
    unsigned stress_scale = 1;                // --stress-scale: how many times their usual load they send
    std::optional<std::uint64_t> stress_seed;  // --stress-seed: the schedule of sends to repeat
    SandboxChoice sandbox = SandboxChoice::automatic;  // --sandbox: whether tool runs are jailed
};

struct UsageError {
    std::string message;
};

// One option of the command line: its spellings, the words of its errors,
// what it sets and its help. The table of them drives the parsing and the help.
struct OptionRow {
    std::string_view name = {};        // "--timeout"
    std::string_view short_name = {};  // "-q", or empty; shown in the help
    std::string_view alias = {};       // another spelling the help leaves out ("--colour"), or empty
    std::string_view value_name = {};  // "SECS" in the help; empty for an option that takes no value
    std::string_view needs = {};       // a missing value: "option '--timeout' needs <needs>"
    // A refused value: "option '--timeout' must be <must_be>, got '…'"; where
    // empty, a refused (empty) value counts as missing.
    std::string_view must_be = {};
    // Sets the option from its value (empty for one that takes none); false
    // when the value is refused.
    bool (*set)(RunnerOptions& options, std::string_view value) = nullptr;
    std::string_view help = {};  // its lines split by '\n'
};

// Every option, in the order of the help.
std::span<const OptionRow> option_table();

// "  -q, --quiet", "      --timeout SECS": how the help spells an option.
std::string option_spelling(const OptionRow& row);

// Parses the arguments that follow the program name.
std::variant<RunnerOptions, UsageError> parse_options(std::span<const std::string_view> args);

// The --help text.
std::string usage_text(std::string_view program);

}  // namespace kesh_e2e
