// The records of tool runs that a failed case shows.
#include "hook/transcript.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "hook/utf8.h"

namespace kesh_e2e {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// 8192 bytes is a head of 4096 plus a tail of 4096, so nothing is left over to cut.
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
    // The alphabet repeats every 26 bytes, which does not divide the offsets used here: the head
    // starts with 'a', the tail at byte 5904 with 'c'. A piece taken from the wrong place would
    // thus not match by chance.
    for (int i = 0; text.size() < 10000; ++i) text += static_cast<char>('a' + i % 26);
    const Excerpt e = cut_excerpt(text);
    EXPECT_EQ(e.head, text.substr(0, 4096));
    EXPECT_EQ(e.tail, text.substr(10000 - 4096));
    // 10000 - 8192 = 1808, the number that the joined text shows between its two parts.
    EXPECT_EQ(e.cut, 10000u - 8192u);
    const std::string joined = excerpt(text);
    EXPECT_TRUE(contains(joined, "\n… 1808 bytes cut …\n")) << joined.substr(4000, 200);
    EXPECT_EQ(joined.rfind(text.substr(0, 4096), 0), 0u);
    EXPECT_EQ(joined.substr(joined.size() - 4096), text.substr(10000 - 4096));
}

TEST(Excerpt, CutsFallBetweenCharacters) {
    std::string text;
    while (text.size() < 20000) text += "\xE2\x82\xAC";  // three bytes each: 4096 is not a boundary
    // The text is 6667 characters, 20001 bytes. 4096 is 1365 whole characters and one byte, so the
    // head has to stop at 4095.
    const Excerpt e = cut_excerpt(text, 4096, 4096);
    EXPECT_TRUE(is_valid_utf8(e.head));
    EXPECT_TRUE(is_valid_utf8(e.tail));
    // Validity alone would not prove a clean cut: half a character turned into a replacement
    // character is valid too.
    EXPECT_FALSE(contains(e.head, "\xEF\xBF\xBD"));
    EXPECT_FALSE(contains(e.tail, "\xEF\xBF\xBD"));
    // Bytes given up to reach a character boundary must be counted as cut, so the three parts add
    // up to the whole.
    EXPECT_EQ(e.head.size() + e.cut + e.tail.size(), text.size());
    EXPECT_LE(e.head.size(), 4096u);
    // Moving back to a boundary may cost at most three bytes, as a UTF-8 character has no more
    // than four.
    EXPECT_GE(e.head.size(), 4093u);
}

TEST(Excerpt, IllFormedBytesShowAsReplacementCharacters) {
    EXPECT_EQ(excerpt("f\xFFo"), "f\xEF\xBF\xBDo");
}

TEST(OutputBlock, BarsEachLineAndNotesAMissingFinalBreak) {
    EXPECT_EQ(output_block(""), "");
    EXPECT_EQ(output_block("a\nb\n"), "    | a\n    | b\n");
    // An empty line keeps its bar and the space after it, so it can be told from no output at all.
    EXPECT_EQ(output_block("a\n\nb"), "    | a\n    | \n    | b\n    (no line break at the end)\n");
    const std::string cut = output_block(std::string(100, 'x') + "\n" + std::string(100, 'y') + "\n", 10, 10);
    // The input has 202 bytes. The head is ten x, which stops inside a line and so gets the note.
    // The tail is the last ten bytes, nine y and the line break, and 182 are cut. As the tail ends
    // in a break, there is no note after it.
    EXPECT_EQ(cut, "    | xxxxxxxxxx\n    (the line goes on)\n    … 182 bytes cut …\n    | yyyyyyyyy\n");
}

TEST(Describe, Signals) {
    EXPECT_EQ(signal_description(SIGKILL), "SIGKILL (9)");
    EXPECT_EQ(signal_description(SIGTERM), "SIGTERM (15)");
    EXPECT_EQ(signal_description(SIGSEGV), "SIGSEGV (11)");
    // No signal has this number, so there is no name to show and the number stands alone.
    EXPECT_EQ(signal_description(999), "signal 999");
}

// Whole seconds are shown in seconds and anything finer in milliseconds. Zero reads as no limit,
// not as a limit that has run out.
TEST(Describe, Durations) {
    EXPECT_EQ(describe_duration(60s), "60s");
    EXPECT_EQ(describe_duration(1500ms), "1500ms");
    EXPECT_EQ(describe_duration(0ms), "no limit");
}

TEST(Describe, CommandLineQuotesWhereNeeded) {
    Command c;
    c.program = "/usr/bin/kesh";
    c.arg("deliver").arg("chain agent").arg("it's").arg("");
    // Quoted as a POSIX shell would need it: an apostrophe closes the quotes, is escaped and opens
    // them again, and an empty argument shows as '' so that it does not vanish from the line.
    EXPECT_EQ(command_line(c), "/usr/bin/kesh deliver 'chain agent' 'it'\\''s' ''");
}

// This command is never run here, only described, so the program does not have to exist.
Command sample_command() {
    Command c;
    c.program = "/opt/kesh/bin/kesh";
    c.arg("hook-check");
    c.set_env("HOME", "/tmp/home-1").set_env("QEN_HOME", "/tmp/home-1/.qen").set_env("KESH_SESSION_ID", "sid-1");
    return c;
}

TEST(Transcript, NamesCommandEnvironmentInputExitAndOutputs) {
    RunResult r;
    r.started = true;
    r.exited = true;
    r.code = 3;
    r.out = "{\"ok\":true}\n";
    r.err = "warning: something\nsecond line";
    r.elapsed = 12ms;
    const std::string t = transcript(sample_command(), "{\"session_id\":\"sid-1\"}", RunLimits{}, &r);
    EXPECT_TRUE(contains(t, "/opt/kesh/bin/kesh hook-check")) << t;
    EXPECT_TRUE(contains(t, "HOME=/tmp/home-1")) << t;
    EXPECT_TRUE(contains(t, "QEN_HOME=/tmp/home-1/.qen")) << t;
    EXPECT_TRUE(contains(t, "KESH_SESSION_ID=sid-1")) << t;
    EXPECT_TRUE(contains(t, "{\"session_id\":\"sid-1\"}")) << t;
    // 17 bytes around the id and 5 for "sid-1" make 22.
    EXPECT_TRUE(contains(t, "stdin (22 bytes)")) << t;
    EXPECT_TRUE(contains(t, "exit code 3")) << t;
    EXPECT_TRUE(contains(t, "{\"ok\":true}")) << t;
    EXPECT_TRUE(contains(t, "warning: something")) << t;
    EXPECT_TRUE(contains(t, "second line")) << t;
    EXPECT_TRUE(contains(t, "(no line break at the end)")) << t;
}

// A stream without data is named as empty, so a reader can tell silence from output left out of
// the record.
TEST(Transcript, EmptyOutputsAreSaidToBeEmpty) {
    RunResult r;
    r.started = r.exited = true;
    r.code = 0;
    const std::string t = transcript(sample_command(), "", RunLimits{}, &r);
    EXPECT_TRUE(contains(t, "stdin: empty")) << t;
    EXPECT_TRUE(contains(t, "stdout: empty")) << t;
    EXPECT_TRUE(contains(t, "stderr: empty")) << t;
}

TEST(Transcript, LargeOutputIsCut) {
    RunResult r;
    r.started = r.exited = true;
    r.code = 0;
    r.out = "BEGIN" + std::string(1 << 20, 'x') + "END";
    const std::string t = transcript(sample_command(), "", RunLimits{}, &r);
    EXPECT_TRUE(contains(t, "BEGIN")) << t.substr(0, 300);
    EXPECT_TRUE(contains(t, "END"));
    EXPECT_TRUE(contains(t, "bytes cut"));
    // The size given is that of the full output, 1048584 bytes, not of the part shown.
    EXPECT_TRUE(contains(t, std::to_string(r.out.size()) + " bytes"));
    // The excerpt may take 8192 bytes, which leaves under 1808 for the rest of the record.
    EXPECT_LT(t.size(), 10000u);
}

TEST(Transcript, SignalTimeoutAndInterruption) {
    RunLimits limits;
    limits.timeout = 60s;
    // The flags of a RunResult combine. Timed out with a signal and no exit is a tool that was
    // stopped at the limit.
    RunResult killed;
    killed.started = true;
    killed.signal = SIGKILL;
    killed.timed_out = true;
    const std::string t1 = transcript(sample_command(), "", limits, &killed);
    EXPECT_TRUE(contains(t1, "SIGKILL (9)")) << t1;
    EXPECT_TRUE(contains(t1, "did not finish within the time limit of 60s")) << t1;
    EXPECT_TRUE(contains(t1, "killed by SIGKILL (9)")) << t1;

    // Timed out and exited together mean that the tool ended but its output streams stayed open,
    // so the wording must change.
    RunResult background;
    background.started = background.exited = background.timed_out = true;
    background.code = 0;
    const std::string t2 = transcript(sample_command(), "", limits, &background);
    EXPECT_TRUE(contains(t2, "kept its standard output or standard error open")) << t2;

    RunResult interrupted;
    interrupted.started = interrupted.cancelled = true;
    interrupted.signal = SIGTERM;
    EXPECT_TRUE(contains(transcript(sample_command(), "", limits, &interrupted), "interrupted"));

    // Input the tool did not take is reported even though it exited with code 0.
    RunResult early;
    early.started = early.exited = early.input_closed_early = true;
    early.code = 0;
    EXPECT_TRUE(contains(transcript(sample_command(), "abc", limits, &early), "closed its standard input"));
}

TEST(Transcript, FailedRunShowsTheError) {
    const RunError error(RunStep::spawn, 2, "cannot start /opt/kesh/bin/kesh: No such file or directory");
    // A run that never started has no result, so null is passed with the error. The command must
    // still be shown.
    const std::string t = transcript(sample_command(), "{}", RunLimits{}, nullptr, &error);
    EXPECT_TRUE(contains(t, "cannot start /opt/kesh/bin/kesh: No such file or directory")) << t;
    EXPECT_TRUE(contains(t, "/opt/kesh/bin/kesh hook-check")) << t;
}

// Escape and carriage return are spelled out as \x1b and \x0d, so that tool output cannot recolour
// or overwrite the terminal that shows the record. The line feed still ends the line.
TEST(Transcript, ControlCharactersAreMadeVisible) {
    RunResult r;
    r.started = r.exited = true;
    r.code = 0;
    r.out = "red \x1b[31mtext\r\n";
    const std::string t = transcript(sample_command(), "", RunLimits{}, &r);
    EXPECT_TRUE(contains(t, "red \\x1b[31mtext\\x0d")) << t;
    EXPECT_FALSE(contains(t, "\x1b"));
}

}  // namespace
}  // namespace kesh_e2e
