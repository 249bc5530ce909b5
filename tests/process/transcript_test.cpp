// The records of tool runs that a failed case shows.
#include "process/transcript.h"
#include "tests/support/case_text.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace kesh_e2e {
namespace {

using namespace std::chrono_literals;

using test::contains;

// Each end may keep 4096 bytes by default, so 8192 bytes is the longest text that stays whole, and
// that limit is tested exactly. A whole text sits in the head alone, with an empty tail and a cut
// of zero.
TEST(Excerpt, ShortTextIsWhole) {
    const Excerpt e = cut_excerpt("hello\n");
    EXPECT_EQ(e.head, "hello\n");
    EXPECT_EQ(e.cut, 0u);
    EXPECT_EQ(e.tail, "");
    EXPECT_EQ(excerpt("hello\n"), "hello\n");
    const std::string exactly(8192, 'x');
    EXPECT_EQ(excerpt(exactly), exactly);
}

TEST(Excerpt, LongTextKeepsHeadAndTailAndCountsTheCut) {
    std::string text;
    // The letters repeat every 26 bytes, so a cut that is a few bytes off shows: the head must end
    // in 'n' (4095 % 26 = 13) and the tail must begin with 'c' (5904 % 26 = 2).
    for (int i = 0; text.size() < 10000; ++i) text += static_cast<char>('a' + i % 26);
    const Excerpt e = cut_excerpt(text);
    EXPECT_EQ(e.head, text.substr(0, 4096));
    EXPECT_EQ(e.tail, text.substr(10000 - 4096));
    EXPECT_EQ(e.cut, 10000u - 8192u);
    const std::string joined = excerpt(text);
    EXPECT_TRUE(contains(joined, "\n… 1808 bytes cut …\n")) << joined.substr(4000, 200);
    // With position 0, rfind can match only at the very start, which makes this a starts-with
    // test.
    EXPECT_EQ(joined.rfind(text.substr(0, 4096), 0), 0u);
    EXPECT_EQ(joined.substr(joined.size() - 4096), text.substr(10000 - 4096));
}

TEST(Excerpt, CutsFallBetweenCharacters) {
    std::string text;
    while (text.size() < 20000) text += "\xE2\x82\xAC";  // three bytes each: 4096 is not a boundary
    const Excerpt e = cut_excerpt(text, 4096, 4096);
    EXPECT_TRUE(is_valid_utf8(e.head));
    EXPECT_TRUE(is_valid_utf8(e.tail));
    // Validity alone would also hold if half a character had been turned into U+FFFD, so that mark
    // is ruled out as well.
    EXPECT_FALSE(contains(e.head, "\xEF\xBF\xBD"));
    EXPECT_FALSE(contains(e.tail, "\xEF\xBF\xBD"));
    // Bytes given up to reach a character boundary count as cut, so the three sizes still add up
    // to the whole.
    EXPECT_EQ(e.head.size() + e.cut + e.tail.size(), text.size());
    // 4096 is 3 * 1365 + 1, so the whole characters that fit make 4095 bytes.
    EXPECT_LE(e.head.size(), 4096u);
    EXPECT_GE(e.head.size(), 4093u);
}

TEST(Excerpt, IllFormedBytesShowAsReplacementCharacters) {
    EXPECT_EQ(excerpt("f\xFFo"), "f\xEF\xBF\xBDo");
}

TEST(OutputBlock, BarsEachLineAndNotesAMissingFinalBreak) {
    EXPECT_EQ(output_block(""), "");
    EXPECT_EQ(output_block("a\nb\n"), "    | a\n    | b\n");
    // An empty line keeps its bar, and the missing final break gets a note without a bar, so it
    // can't be taken for output.
    EXPECT_EQ(output_block("a\n\nb"), "    | a\n    | \n    | b\n    (no line break at the end)\n");
    // The input is 202 bytes: ten stay at each end and 182 go. The tail is nine y and the last
    // line break; the head stops inside the x line, hence the note that the line goes on.
    const std::string cut = output_block(std::string(100, 'x') + "\n" + std::string(100, 'y') + "\n", 10, 10);
    EXPECT_EQ(cut, "    | xxxxxxxxxx\n    (the line goes on)\n    … 182 bytes cut …\n    | yyyyyyyyy\n");
}

TEST(Describe, Signals) {
    EXPECT_EQ(signal_description(SIGKILL), "SIGKILL (9)");
    EXPECT_EQ(signal_description(SIGTERM), "SIGTERM (15)");
    EXPECT_EQ(signal_description(SIGSEGV), "SIGSEGV (11)");
    EXPECT_EQ(signal_description(999), "signal 999");
}

// Whole seconds are given in seconds, other lengths in milliseconds, and zero stands for a run
// without a limit.
TEST(Describe, Durations) {
    EXPECT_EQ(describe_duration(60s), "60s");
    EXPECT_EQ(describe_duration(1500ms), "1500ms");
    EXPECT_EQ(describe_duration(0ms), "no limit");
}

// Plain words stay bare. A quote inside an argument closes the quoted part, adds an escaped quote
// and opens it again, and an empty argument must show as '' or it would vanish from the line.
TEST(Describe, CommandLineQuotesWhereNeeded) {
    Command c;
    c.program = "/usr/bin/kesh";
    c.arg("deliver").arg("chain agent").arg("it's").arg("");
    EXPECT_EQ(command_line(c), "/usr/bin/kesh deliver 'chain agent' 'it'\\''s' ''");
}

// Sets three variables, removes one and adds a jail, so that each transcript has all of these to
// show. The first row expects the removed variable right after KESH_SESSION_ID, so that one stays
// last of those set.
Command sample_command() {
    Command c;
    c.program = "/opt/kesh/bin/kesh";
    c.arg("hook-check");
    c.set_env("HOME", "/tmp/home-1").set_env("QEN_HOME", "/tmp/home-1/.qen").set_env("KESH_SESSION_ID", "sid-1");
    c.unset_env("XDG_DATA_HOME");
    c.jail = JailRules{{"/tmp/home-1", "/tmp/home-1-tmp"}};
    return c;
}

// A stream of which nothing was dropped: the kept bytes, the place of the cut and the total all
// agree.
CapturedOutput whole(std::string bytes) {
    CapturedOutput output;
    output.total = bytes.size();
    output.cut_at = bytes.size();
    // The move comes last because both sizes above are read from the string it empties.
    output.bytes = std::move(bytes);
    return output;
}

struct TranscriptRow {
    const char* name;
    RunResult result;
    std::string input;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
};

// The 12 ms set here are what the first row expects as "after 12 ms". Runs that gave no exit code
// pass -1.
RunResult ended(RunEnd end, int code, int signal = 0) {
    RunResult r;
    r.end = end;
    r.code = code;
    r.signal = signal;
    r.elapsed = 12ms;
    return r;
}

std::vector<TranscriptRow> transcript_rows() {
    std::vector<TranscriptRow> rows;
    {
        RunResult r = ended(RunEnd::exited, 3);
        r.out = whole("{\"ok\":true}\n");
        r.err = whole("warning: something\nsecond line");
        rows.push_back({"command, environment, input, exit and outputs", r, "{\"session_id\":\"sid-1\"}",
                        {"/opt/kesh/bin/kesh hook-check", "HOME=/tmp/home-1", "QEN_HOME=/tmp/home-1/.qen",
                         "KESH_SESSION_ID=sid-1\n    XDG_DATA_HOME removed\n  jailed: writes only beneath /tmp/home-1, /tmp/home-1-tmp\n", "stdin (22 bytes):\n    | {\"session_id\":\"sid-1\"}",
                         "ended: exit code 3 (after 12 ms)", "    | {\"ok\":true}\n", "    | warning: something\n",
                         "    | second line\n    (no line break at the end)"},
                        {}});
    }
    rows.push_back({"empty streams", ended(RunEnd::exited, 0), "", {"stdin: empty", "stdout: empty", "stderr: empty"},
                    {}});
    {
        RunResult r = ended(RunEnd::exited, 0);
        // 5 + 1048576 + 3 bytes make the 1048584 that the row expects; the size check in the test
        // shows that the middle really went.
        r.out = whole("BEGIN" + std::string(1 << 20, 'x') + "END");
        rows.push_back({"a long output shows its ends", r, "", {"BEGIN", "END", "1048584 bytes", "bytes cut"}, {}});
    }
    {
        // Kept already only in part: the counts are those of the whole stream.
        RunResult r = ended(RunEnd::exited, 0);
        // 28 bytes are kept, 14 on each side of cut_at, so 1000000 - 28 = 999972 are reported as
        // cut. The two halves must not run together, which is why "hhhhtttt" may not appear.
        r.out.bytes = "HEAD" + std::string(10, 'h') + std::string(10, 't') + "TAIL";
        r.out.cut_at = 14;
        r.out.total = 1'000'000;
        rows.push_back({"a stream kept in part", r, "",
                        {"stdout (1000000 bytes, of which the first and last 28 bytes were kept)", "    | HEADhhhhhhhhhh\n",
                         "… 999972 bytes cut …", "    | ttttttttttTAIL\n"},
                        {"hhhhtttt"}});
    }
    // The 60s come from the limits that the test passes in, not from the result.
    rows.push_back({"time limit", ended(RunEnd::timed_out, -1, SIGKILL), "",
                    {"ended: killed by SIGKILL (9): it did not finish within the time limit of 60s"}, {}});
    rows.push_back({"outputs held", ended(RunEnd::outputs_held, 0), "",
                    {"ended: exit code 0, but something it started kept its standard output or standard error open"},
                    {}});
    rows.push_back({"interrupted", ended(RunEnd::cancelled, -1, SIGTERM), "",
                    {"ended: killed by SIGTERM (15): the run was interrupted"}, {}});
    // A run that never began has no streams, so even the word "stdout" must be absent.
    rows.push_back({"not started", ended(RunEnd::not_started, -1), "",
                    {"ended: not started: the run was interrupted before it began"}, {"stdout"}});
    {
        RunResult r = ended(RunEnd::exited, 0);
        r.input_closed_early = true;
        rows.push_back({"input cut short", r, "abc", {"closed its standard input before taking all 3 bytes"}, {}});
    }
    {
        RunResult r = ended(RunEnd::exited, 0);
        // The third field says whether the process was traced to this run; the fourth holds the
        // reason it could not be killed and is empty when it was.
        r.leftovers = {{4242, "/opt/kesh/bin/kesh daemon", true, ""},
                       {4243, "sleep 600", false, ""},
                       {4244, "stuck", true, "it did not end within 2000 ms of SIGKILL"}};
        rows.push_back({"leftovers", r, "",
                        {"  left behind: pid 4242, killed: /opt/kesh/bin/kesh daemon\n",
                         "  left behind (not traced to this run; it matched no run): pid 4243, killed: sleep 600\n",
                         "  left behind: pid 4244, could not be killed: it did not end within 2000 ms of SIGKILL: stuck\n"},
                        {}});
    }
    {
        RunResult r = ended(RunEnd::exited, 0);
        // The length is given because the bytes hold a NUL, at which a plain literal would end.
        // The literal is split where the next character, '2' or 'e', would otherwise be read as
        // part of the hex escape.
        r.out = whole(std::string("red \x1b[31mtext\r\n\xc2\x9b" "2J\x7f\x00" "end", 24));
        // The line feed still ends a line while the carriage return before it is spelled out. The
        // NUL is built with a length, since as a plain literal it would be an empty string, which
        // every text contains.
        rows.push_back({"control characters made visible", r, "",
                        {"    | red \\x1b[31mtext\\x0d\n", "    | \\u009b2J\\x7f\\x00end\n"},
                        {"\x1b", "\r", "\xc2\x9b", std::string(1, '\0')}});
    }
    return rows;
}

TEST(Transcript, SaysHowEachRunEnded) {
    RunLimits limits;
    limits.timeout = 60s;
    for (const TranscriptRow& row : transcript_rows()) {
        const std::string t = transcript(sample_command(), row.input, limits, &row.result);
        for (const std::string& text : row.shown)
            EXPECT_TRUE(contains(t, text)) << row.name << ": no \"" << text << "\" in\n" << t;
        for (const std::string& text : row.not_shown)
            EXPECT_FALSE(contains(t, text)) << row.name << ": \"" << text << "\" in\n" << t;
        // Bounds the whole transcript, whatever the stream sizes; the row with over a megabyte of
        // output is the one that puts it to the test.
        EXPECT_LT(t.size(), 12'000u) << row.name;
    }
}

TEST(CapturedText, MarksTheGapWhereTheMiddleWasNotKept) {
    CapturedOutput cut;
    cut.bytes = "ab\xC3\xA9" "cd";
    cut.cut_at = 3;  // inside the two bytes of U+00E9
    cut.total = 1000;
    // Six bytes were kept, so 994 are missing. Each half of the split character becomes its own
    // U+FFFD on its side of the gap.
    EXPECT_EQ(captured_text(cut), "ab\xEF\xBF\xBD\n… 994 bytes cut …\n\xEF\xBF\xBD" "cd");
    EXPECT_EQ(captured_text(whole("f\xFFo")), "f\xEF\xBF\xBDo");
}

TEST(Transcript, FailedRunShowsTheError) {
    const RunError error(RunStep::spawn, 2, "cannot start /opt/kesh/bin/kesh: No such file or directory");
    // With no result to describe, the error takes its place, and the command is still shown.
    const std::string t = transcript(sample_command(), "{}", RunLimits{}, nullptr, &error);
    EXPECT_TRUE(contains(t, "cannot start /opt/kesh/bin/kesh: No such file or directory")) << t;
    EXPECT_TRUE(contains(t, "/opt/kesh/bin/kesh hook-check")) << t;
}

}  // namespace
}  // namespace kesh_e2e
