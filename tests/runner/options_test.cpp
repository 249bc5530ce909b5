/*
 * Feeds argument lists to parse_options and looks at which side of the returned variant comes
 * back, the options or a usage error. Good command lines are checked field by field, and bad ones
 * by a piece of the message that a user would read. The last test ties three things together: the
 * help text, the parser and the option table must agree on names, spellings and whether a value is
 * needed. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/options.h"

namespace kesh_e2e {
namespace {

// Lets a test write its arguments as a braced list. The views are only borrowed: the vector and a
// temporary string in the list are gone once the statement ends, so a result kept longer must not
// point into them.
std::variant<RunnerOptions, UsageError> parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(Options, AcceptsEveryOptionInBothForms) {
    // Values come both as the next argument (--skip sets) and after an equals sign
    // (--skip=leaves), and a repeated --skip adds to the list instead of replacing it. The -- ends
    // the options, so the --list behind it is a filter.
    auto parsed = parse({"hook_idle", "--exact", "--skip", "sets", "--skip=leaves", "--test-threads", "3", "--timeout=2.5",
                         "--color", "never", "-q", "--nocapture", "--junit", "out.xml", "--leaks=fail", "--", "--list"});
    // The message is read only when the assertion fails; on success the variant holds no
    // UsageError and std::get would throw.
    ASSERT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << std::get<UsageError>(parsed).message;
    const RunnerOptions& options = std::get<RunnerOptions>(parsed);
    EXPECT_EQ(options.filters, (std::vector<std::string>{"hook_idle", "--list"}));
    EXPECT_EQ(options.skips, (std::vector<std::string>{"sets", "leaves"}));
    EXPECT_TRUE(options.exact);
    EXPECT_FALSE(options.list);
    EXPECT_EQ(options.threads, 3u);
    EXPECT_EQ(options.timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(options.color, ColorChoice::never);
    EXPECT_EQ(options.format, ReportFormat::terse);
    EXPECT_TRUE(options.nocapture);
    EXPECT_EQ(options.junit_path, "out.xml");
    EXPECT_EQ(options.leaks, LeakPolicy::fail);
    // A refused command line makes std::get throw here, which gtest reports as a failure.
    const RunnerOptions more =
        std::get<RunnerOptions>(parse({"--no-tests=fail", "--report-time", "-V", "--kesh", "kesh", "--stress",
                                       "--stress-scale=3", "--stress-seed", "18446744073709551615"}));
    EXPECT_EQ(more.no_tests, NoTestsChoice::fail);
    EXPECT_TRUE(more.report_time);
    EXPECT_TRUE(more.version);
    EXPECT_EQ(more.tool, "kesh");
    EXPECT_TRUE(more.stress);
    EXPECT_EQ(more.stress_scale, 3u);
    // This is the largest value 64 unsigned bits hold; the rejection table further down has the
    // number one above it.
    EXPECT_EQ(more.stress_seed, 18446744073709551615ULL);
}

TEST(Options, DefaultsWithNoArguments) {
    const RunnerOptions options = std::get<RunnerOptions>(parse({}));
    EXPECT_TRUE(options.filters.empty());
    // Left unset, not zero, so that an option that was not given can be told from a number.
    EXPECT_FALSE(options.threads.has_value());
    EXPECT_EQ(options.timeout, std::chrono::seconds(60));
    EXPECT_EQ(options.color, ColorChoice::automatic);
    EXPECT_EQ(options.leaks, LeakPolicy::report);
    EXPECT_EQ(options.no_tests, NoTestsChoice::pass);
    EXPECT_FALSE(options.stress);
    EXPECT_EQ(options.stress_scale, 1u);
    EXPECT_FALSE(options.stress_seed.has_value());
}

TEST(Options, OnlyZeroMeansNoTimeLimit) {
    // Seconds become whole milliseconds, rounded to the nearest with halves going up: 1.2345 is
    // 1234.5 ms and gives 1235, while 1.23449 gives 1234. Zero stands for no limit, so a value
    // above zero must not round down to it: 0.0004 is 0.4 ms and still gives 1. The last row is
    // the largest whole number of seconds accepted, since 1000000001 is refused in the table of
    // bad command lines.
    const std::vector<std::pair<std::string_view, long long>> rows = {
        {"0", 0},         {"0.0", 0},    {"000", 0},        {"0.0004", 1},     {"0.001", 1},
        {"0.0016", 2},    {"2.3", 2300}, {"60", 60'000},    {".5", 500},       {"5.", 5000},
        {"1.2345", 1235}, {"1.23449", 1234}, {"0.9995", 1000}, {"0.00000000000000000000001", 1},
        {"1000000000", 1'000'000'000'000}};
    for (const auto& [text, ms] : rows) {
        auto parsed = parse({"--timeout", text});
        ASSERT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << text;
        EXPECT_EQ(std::get<RunnerOptions>(parsed).timeout.count(), ms) << text;
    }
}

TEST(Options, RejectsBadCommandLinesWithAReason) {
    // Each reason is a piece of the expected message, not necessarily the whole of it. Errors name
    // an option by its main spelling, so --colour is reported as --color. The =value form belongs
    // to the long options: -q=1 is unknown, whereas --list=yes is known but takes no value.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> rows = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--test-threads"}, "option '--test-threads' needs a number"},
        {{"--test-threads", "0"}, "at least 1"},
        {{"--test-threads=two"}, "got 'two'"},
        {{"--timeout", "-1"}, "number of seconds"},
        {{"--timeout", "nan"}, "number of seconds"},
        {{"--timeout", "inf"}, "number of seconds"},
        {{"--timeout", "1e3"}, "number of seconds"},
        {{"--timeout", "+1"}, "number of seconds"},
        {{"--timeout", "."}, "number of seconds"},
        {{"--timeout", ""}, "number of seconds"},
        {{"--timeout", "1.2.3"}, "number of seconds"},
        {{"--timeout", " 1"}, "number of seconds"},
        {{"--timeout", "1000000001"}, "number of seconds"},
        {{"--timeout", "99999999999999999999999"}, "number of seconds"},
        {{"--color", "sometimes"}, "auto, always or never"},
        {{"--skip"}, "needs a pattern"},
        {{"--list=yes"}, "takes no value"},
        {{"--junit"}, "needs a file path"},
        {{"--leaks", "warn"}, "must be report or fail, got 'warn'"},
        {{"--no-tests"}, "needs one of pass, warn, fail"},
        {{"--no-tests=maybe"}, "must be pass, warn or fail, got 'maybe'"},
        {{"--version=2"}, "takes no value"},
        {{"--no-capture=yes"}, "option '--no-capture' takes no value"},
        {{"--colour", "red"}, "option '--color' must be auto, always or never, got 'red'"},
        {{"--format=xml"}, "option '--format' must be pretty, terse or json, got 'xml'"},
        {{"--repeat", "0"}, "option '--repeat' must be a whole number of at least 1, got '0'"},
        {{"--kesh="}, "option '--kesh' needs the path of a kesh executable"},
        {{"--junit", ""}, "option '--junit' needs a file path"},
        {{"-q=1"}, "unknown option '-q=1'"},
        {{"--stress=yes"}, "takes no value"},
        {{"--stress-scale"}, "needs a number"},
        {{"--stress-scale", "0"}, "from 1 to 1000, got '0'"},
        {{"--stress-scale", "1001"}, "from 1 to 1000, got '1001'"},
        {{"--stress-seed", "-1"}, "whole number, as a failed stress check prints it, got '-1'"},
        {{"--stress-seed", "18446744073709551616"}, "got '18446744073709551616'"},
    };
    for (const auto& [args, reason] : rows) {
        auto parsed = parse(args);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << ::testing::PrintToString(args);
        EXPECT_NE(std::get<UsageError>(parsed).message.find(reason), std::string::npos)
            << std::get<UsageError>(parsed).message;
    }
}

// Every option the command line accepts, written out here rather than read
// from the runner's own table: each stands in the help on a line of its own,
// each spelling is parsed as that option, and the table holds these alone.
TEST(Options, EveryOptionIsInTheHelpAndParsedUnderEachSpelling) {
    const struct {
        std::string_view help_line;               // how the help spells it
        std::vector<std::string_view> spellings;  // the first is its name
        std::string_view needs;                   // a missing value; empty for an option that takes none
    } expected[] = {
        {"      --kesh PATH", {"--kesh"}, "the path of a kesh executable"},
        {"      --exact", {"--exact"}, ""},
        {"      --skip PATTERN", {"--skip"}, "a pattern"},
        {"      --list", {"--list"}, ""},
        {"      --no-tests WHAT", {"--no-tests"}, "one of pass, warn, fail"},
        {"      --test-threads N", {"--test-threads"}, "a number"},
        {"      --timeout SECS", {"--timeout"}, "a number of seconds"},
        {"      --nocapture", {"--nocapture", "--no-capture"}, ""},
        {"      --format FORMAT", {"--format"}, "one of pretty, terse, json"},
        {"  -q, --quiet", {"--quiet", "-q"}, ""},
        {"      --repeat N", {"--repeat"}, "a number"},
        {"      --report-time", {"--report-time"}, ""},
        {"      --stress", {"--stress"}, ""},
        {"      --stress-scale N", {"--stress-scale"}, "a number"},
        {"      --stress-seed N", {"--stress-seed"}, "a number"},
        {"      --color WHEN", {"--color", "--colour"}, "one of auto, always, never"},
        {"      --junit PATH", {"--junit"}, "a file path"},
        {"      --leaks WHAT", {"--leaks"}, "one of report, fail"},
        {"      --sandbox WHEN", {"--sandbox"}, "one of auto, require, off"},
        {"  -V, --version", {"--version", "-V"}, ""},
        {"  -h, --help", {"--help", "-h"}, ""},
    };
    const std::string help = usage_text("kesh-e2e");
    std::vector<std::string_view> names;
    for (const auto& option : expected) {
        const std::string name(option.spellings.front());
        SCOPED_TRACE(name);
        names.push_back(option.spellings.front());
        // The line break before and the two spaces after pin the whole entry: without them,
        // --stress would also be found at the start of the --stress-scale line.
        EXPECT_NE(help.find("\n" + std::string(option.help_line) + "  "), std::string::npos) << help;
        for (std::string_view spelling : option.spellings) {
            // The spelling stands alone, so an option with a value must fail for want of it and a
            // flag must succeed.
            auto parsed = parse({spelling});
            if (option.needs.empty()) {
                EXPECT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << spelling;
            } else {
                ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << spelling;
                EXPECT_EQ(std::get<UsageError>(parsed).message,
                          "option '" + name + "' needs " + std::string(option.needs));
            }
        }
        // Only the long name is tried with =1, because a short one such as -q=1 is rejected as
        // unknown.
        if (option.needs.empty()) {
            auto parsed = parse({name + "=1"});
            ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
            EXPECT_EQ(std::get<UsageError>(parsed).message, "option '" + name + "' takes no value");
        }
    }
    std::vector<std::string_view> in_table;
    for (const OptionRow& row : option_table()) {
        in_table.push_back(row.name);
        EXPECT_FALSE(row.help.empty()) << row.name;
    }
    // The order counts too: a new row in the table needs an entry at the same place in the list
    // above.
    EXPECT_EQ(in_table, names);
}

}  // namespace
}  // namespace kesh_e2e
