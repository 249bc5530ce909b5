// The Windows command line, read back by a parser that follows the documented
// splitting rules of CommandLineToArgvW and the Microsoft C runtime.
#include "process/command_line.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process/hostile_arguments.h"

namespace kesh_e2e {
namespace {

// What two quotes in a row inside a quoted region mean: the one place where
// the parsers differ. Both read them as a literal quote; CommandLineToArgvW
// and the C runtimes before 2008 then leave the quoted region, the later C
// runtimes stay in it.
enum class QuotePair { leaves_quotes, stays_in_quotes };

// Splits `line` as the documented rules say. argv[0] runs to the next quote
// when it starts with one (backslashes literal), else to the first space or
// tab. After it: space and tab outside quotes separate arguments; 2n
// backslashes and a quote give n backslashes and toggle quoting; 2n+1
// backslashes and a quote give n backslashes and a literal quote; backslashes
// not before a quote are literal. Works on UTF-8 bytes: every byte the rules
// look at is ASCII, which no byte of a multi-byte character is.
std::vector<std::string> split_command_line(const std::string& line, QuotePair rule) {
    std::vector<std::string> argv;
    std::size_t i = 0;
    std::string program;
    if (i < line.size() && line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') program += line[i++];
        if (i < line.size()) ++i;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
    }
    argv.push_back(program);

    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // With an even count the quote is left for the next turn to toggle.
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    if (rule == QuotePair::leaves_quotes) quoted = false;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        argv.push_back(arg);
    }
    return argv;
}

const std::string kProgram = R"(C:\Program Files\kesh tools\kesh.exe)";

std::vector<std::string> expected_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST(CommandLine, EachHostileArgumentRoundTripsUnderBothRules) {
    for (const std::string& arg : test::hostile_arguments()) {
        // Alone, and between neighbours that would swallow a stray quote or backslash.
        for (const std::vector<std::string>& args : {std::vector<std::string>{arg},
                                                      std::vector<std::string>{"x", arg, "y"},
                                                      std::vector<std::string>{arg, arg}}) {
            const std::string line = quote_windows_command_line(kProgram, args);
            for (const QuotePair rule : {QuotePair::leaves_quotes, QuotePair::stays_in_quotes}) {
                EXPECT_EQ(split_command_line(line, rule), expected_argv(args))
                    << "line: " << line << "\nrule: " << (rule == QuotePair::leaves_quotes ? "leaves" : "stays");
            }
        }
    }
}

TEST(CommandLine, AllHostileArgumentsTogetherRoundTrip) {
    const std::string line = quote_windows_command_line(kProgram, test::hostile_arguments());
    EXPECT_EQ(split_command_line(line, QuotePair::leaves_quotes), expected_argv(test::hostile_arguments())) << line;
    EXPECT_EQ(split_command_line(line, QuotePair::stays_in_quotes), expected_argv(test::hostile_arguments())) << line;
}

TEST(CommandLine, QuotesOnlyWhereNeededAndDoublesOnlyBackslashesBeforeAQuote) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, R"("C:\Program Files\kesh tools\kesh.exe")"},
        {{"hook-check"}, R"("C:\Program Files\kesh tools\kesh.exe" hook-check)"},
        {{""}, R"("C:\Program Files\kesh tools\kesh.exe" "")"},
        {{R"(a\b\)"}, R"("C:\Program Files\kesh tools\kesh.exe" a\b\)"},
        {{R"(a b\)"}, R"("C:\Program Files\kesh tools\kesh.exe" "a b\\")"},
        {{R"(say "hi")"}, R"("C:\Program Files\kesh tools\kesh.exe" "say \"hi\"")"},
        {{R"(\\")"}, R"("C:\Program Files\kesh tools\kesh.exe" "\\\\\"")"},
        {{R"(a\\b c)"}, R"("C:\Program Files\kesh tools\kesh.exe" "a\\b c")"},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_windows_command_line(kProgram, c.args), c.line);
}

TEST(CommandLine, ProgramPathIsQuotedWholeWithItsBackslashesLiteral) {
    for (const std::string program : {"kesh.exe", R"(C:\a b\kesh.exe)", R"(\\server\share\dir\)", "C:\\ü\\k.exe"}) {
        const std::string line = quote_windows_command_line(program, {"x"});
        EXPECT_EQ(line, "\"" + program + "\" x");
        EXPECT_EQ(split_command_line(line, QuotePair::leaves_quotes), (std::vector<std::string>{program, "x"}));
    }
}

TEST(CommandLine, RefusesWhatCannotArriveUnchanged) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"", {}, "program path is empty"},
        {R"(C:\a"b\kesh.exe)", {}, "holds a quote"},
        {std::string("kesh\0.exe", 9), {}, "NUL"},
        {"kesh.exe", {"ok", std::string("a\0b", 3)}, "argument 2"},
        {"kesh.exe", {std::string("a\0b", 3)}, "NUL"},
        {"kesh.exe", {"\xFF\xFE"}, "not valid UTF-8"},
        {"kesh\xC3.exe", {}, "not valid UTF-8"},
        // A huge argument is named, not copied whole into the message.
        {"kesh.exe", {std::string(1 << 20, 'x') + std::string(1, '\0')}, "argument 1"},
    };
    for (const Case& c : cases) {
        try {
            quote_windows_command_line(c.program, c.args);
            ADD_FAILURE() << "accepted: " << c.says;
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
            EXPECT_LT(what.size(), 400u) << what.substr(0, 400);
        }
    }
}

}  // namespace
}  // namespace kesh_e2e
