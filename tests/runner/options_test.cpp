/*
 * Gives argument lists to the command-line parser and looks at the variant it returns, which holds
 * either the filled options or a usage error with a message. The first tests compare parsed fields
 * with expected values, the middle ones run tables of time limits and of refused command lines,
 * and the last walks the option table so that parsing, help text and error messages are held to
 * the same rows. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/options.h"

namespace kesh_e2e {
namespace {

// Takes a vector so that a test can write its arguments as a braced list. The elements are views,
// so their text must stay alive during the call.
std::variant<RunnerOptions, UsageError> parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(Options, AcceptsEveryOptionInBothForms) {
    // Values are given both as the next argument and after an equals sign. The "--" ends the
    // options, so the "--list" behind it becomes a second filter and the list flag stays false.
    auto parsed = parse({"hook_idle", "--exact", "--skip", "sets", "--skip=leaves", "--test-threads", "3", "--timeout=2.5",
                         "--color", "never", "-q", "--nocapture", "--junit", "out.xml", "--leaks=fail", "--", "--list"});
    // The streamed part is evaluated only on failure. Were it evaluated on success, std::get for
    // the error would throw, because the variant then holds options.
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
    // A refused command line makes std::get throw here, which fails the test. The seed is 2^64 -
    // 1, the largest value 64 unsigned bits can hold.
    const RunnerOptions more =
        std::get<RunnerOptions>(parse({"--no-tests=fail", "--report-time", "-V", "--kesh", "kesh", "--stress",
                                       "--stress-scale=3", "--stress-seed", "18446744073709551615"}));
    EXPECT_EQ(more.no_tests, NoTestsChoice::fail);
    EXPECT_TRUE(more.report_time);
    EXPECT_TRUE(more.version);
    EXPECT_EQ(more.tool, "kesh");
    EXPECT_TRUE(more.stress);
    EXPECT_EQ(more.stress_scale, 3u);
    EXPECT_EQ(more.stress_seed, 18446744073709551615ULL);
}

TEST(Options, DefaultsWithNoArguments) {
    const RunnerOptions options = std::get<RunnerOptions>(parse({}));
    EXPECT_TRUE(options.filters.empty());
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
    // Pairs a text in seconds with the milliseconds expected. Halves round up: 1.2345 is 1234.5 ms
    // and gives 1235, while 1.23449 gives 1234. 0.9995 carries over into a full 1000. A value
    // above zero is at least 1 ms, so 0.0004 does not turn into 0, which stands for no limit. The
    // last row is the largest limit accepted.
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
    // Each row holds arguments and a piece of the message they must produce. The rows pin both
    // sides of a limit: 1000000001 seconds is one too many, and 18446744073709551616 is one past
    // the largest seed. An empty value counts as a missing one, "--colour" is reported under its
    // main name, and "-q=1" is not split at the equals sign, so the whole text is unknown.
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
        // The reason may stand anywhere in the message, so a row can give just the telling part of
        // it.
        EXPECT_NE(std::get<UsageError>(parsed).message.find(reason), std::string::npos)
            << std::get<UsageError>(parsed).message;
    }
}

// The table drives both the parsing and the help, so walking it reaches every
// option the command line accepts: each is in the help, on a line of its
// own, and each spelling is parsed as that option.
TEST(Options, EveryOptionOfTheTableIsInTheHelpAndParsedUnderEachSpelling) {
    const std::string help = usage_text("kesh-e2e");
    // A table that came out empty or cut short would let the loop below pass while checking little
    // or nothing.
    ASSERT_GE(option_table().size(), 17u);
    for (const OptionRow& row : option_table()) {
        SCOPED_TRACE(std::string(row.name));
        // The line break in front ties the spelling to the start of a line, and the two spaces
        // behind it keep a longer spelling with the same beginning from matching.
        EXPECT_NE(help.find("\n" + option_spelling(row) + "  "), std::string::npos) << help;
        EXPECT_FALSE(row.help.empty());
        // An empty short name or alias means the row has none, so it is skipped.
        for (std::string_view spelling : {row.name, row.short_name, row.alias}) {
            if (spelling.empty())
                continue;
            auto parsed = parse({spelling});
            // An empty value name marks a flag, which must parse when given alone. The other
            // options must fail without a value, and the message names the row's main name even
            // when the short name or the alias was typed.
            if (row.value_name.empty()) {
                EXPECT_TRUE(std::holds_alternative<RunnerOptions>(parsed)) << spelling;
            } else {
                ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << spelling;
                EXPECT_EQ(std::get<UsageError>(parsed).message,
                          "option '" + std::string(row.name) + "' needs " + std::string(row.needs));
            }
        }
        if (row.value_name.empty()) {
            // A flag must refuse a value. The text is kept in a named string because the parser
            // receives a view of it.
            const std::string with_value = std::string(row.name) + "=1";
            auto parsed = parse({with_value});
            ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
            EXPECT_EQ(std::get<UsageError>(parsed).message, "option '" + std::string(row.name) + "' takes no value");
        }
    }
    // Six spaces in front and one behind tie the match to the option column, so a mention of the
    // name within a sentence of the help does not count.
    for (const char* missed_before : {"--kesh", "--format", "--repeat"})
        EXPECT_NE(help.find(std::string("      ") + missed_before + " "), std::string::npos) << missed_before;
}

}  // namespace
}  // namespace kesh_e2e
