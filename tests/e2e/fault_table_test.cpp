// Runs whole copies of the suite program against a kesh that breaks one point
// at a time (faulty-kesh, chosen by KESH_FAULT) and against a path where no
// kesh exists, and reads their reports: which cases failed, with which text,
// at which check, the summary, the exit status, and that no scratch home was
// left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cases/hook_chain_cases.h"
#include "fixtures/scratch_home.h"
#include "check/check.h"
#include "suite_under_test.h"
#include "tests/support/on_windows.h"

namespace kesh_e2e {
namespace {

namespace fs = std::filesystem;

// ---- Where a failure points ----

using e2e::case_source_lines;

// The 1-based lines of a case function's body: after "void <name>() {", up
// to the closing brace at the start of a line.
std::pair<int, int> body_of(std::string_view case_name) {
    // The reference is kept rather than a copy, and the positions found here are later used to
    // index the same list of lines.
    const std::vector<std::string>& lines = case_source_lines();
    // The whole line has to equal this text, so a case is found only if its function is written
    // exactly in this form, with nothing before or after it on the line.
    const std::string head = "void " + std::string(case_name) + "() {";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != head)
            continue;
        for (std::size_t j = i + 1; j < lines.size(); ++j)
            if (lines[j] == "}")
                return {static_cast<int>(i + 2), static_cast<int>(j)};
    }
    // An unknown name gives a range that holds no line, since no number is both at least 0 and at
    // most -1. The caller's range check then fails for whatever line was reported.
    return {0, -1};
}

// ---- Expected failures ----

// `{*}` in an expected text stands for any run of characters within one line.
bool glob_match(std::string_view pattern, std::string_view text) {
    // The first wildcard splits the pattern. The part before it must be a literal prefix of the
    // text, and the part after it is matched by recursion, so a pattern may hold several
    // wildcards. Without one, the whole text must be equal, not just contain the pattern.
    const std::size_t star = pattern.find("{*}");
    if (star == std::string_view::npos)
        return pattern == text;
    if (!text.starts_with(pattern.substr(0, star)))
        return false;
    const std::string_view rest = pattern.substr(star + 3);
    text.remove_prefix(star);
    // Each possible length of the wildcard is tried, shortest first. For "{*}b" against "abab" the
    // rest "b" is compared with "abab", "bab", "ab" and then "b", which matches. The bound
    // includes text.size() so that a wildcard at the end can take all that is left, or nothing.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (glob_match(rest, text.substr(i)))
            return true;
        // This test comes after the attempt at the same position, so a wildcard may end right
        // before a line feed but cannot take it in. The pattern has to spell out its line feeds,
        // which keeps the number of lines in a message under test.
        if (i < text.size() && text[i] == '\n')
            return false;
    }
    return false;
}

// Works on its own copy of the text. `from` must not be empty: an empty string is found at each
// position, and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not expanded again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Spells out the text of a failed equality check independently of the check library, so a change
// of that format shows up here. equality("", 3, 0) gives the bare heading, then "  left: 3" and "
// right: 0" on lines of their own; a message goes after the heading and a colon.
std::string equality(std::string_view message, int left, int right) {
    std::string text = "assertion `left == right` failed";
    if (!message.empty())
        text += ": " + std::string(message);
    return text + "\n  left: " + std::to_string(left) + "\n right: " + std::to_string(right);
}

// One case's failure within a row. The views point at literals or at the constants below, which
// live as long as the program; the message is an owned string because it is often put together at
// run time.
struct Expected {
    std::string_view case_name;
    std::string_view anchor;  // text in the statement of the failing check
    // The whole message; {tmp} and {tool} are filled in, {/} is the
    // system's path separator, {*} is a wildcard.
    std::string text;
};

// Selects which built copy of the suite is started, and with it the tool path that {tool} stands
// for in the expected messages.
enum class Suite { faulty, unstartable, missing };

// One run of the suite and everything its report must show. The table fills rows by position, so
// the order of the fields matters, and a new field belongs at the end with a default value.
struct Row {
    // Becomes part of a gtest name, so it must be unique in the table and made of letters, digits
    // and underscores.
    std::string name;  // the test's name
    std::string_view fault;
    std::vector<std::string> args;
    std::vector<Expected> failures;  // none: every selected case must pass
    // How many cases the arguments leave out. It is subtracted from the number of all cases, so it
    // must not be larger than that; the summary line must state the same number.
    std::size_t filtered_out = 0;
    Suite suite = Suite::faulty;
    // Spool files the tool kept a link to in KESH_KEEP_DIR, each to be as
    // the tool left it once the run is over.
    std::size_t spool_files_kept = 0;
};

// gtest shows a failing row by its name rather than by its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// These are the names of the case functions, used both to look up results in the report and to
// find the function bodies in the source. Renaming a case means changing its constant here too.
constexpr std::string_view chain = "full_hook_chain_deliver_check_idle";
constexpr std::string_view clears = "hook_check_clears_idle_ready";
constexpr std::string_view drains = "hook_check_drains_pending_message";
constexpr std::string_view empty = "hook_check_no_messages_returns_empty";
constexpr std::string_view leaves = "hook_idle_leaves_messages_for_poll";
constexpr std::string_view sets = "hook_idle_sets_idle_ready";
constexpr std::string_view cache = "session_cache_populated_on_lookup";

// Messages of checks in the cases, which have to agree with them to the letter. Those ending in
// "got: " are prefixes: the rows append the output that the tool printed.
constexpr std::string_view check_exit_message = "hook-check should always exit 0";
constexpr std::string_view idle_exit_message = "hook-idle should always exit 0";
constexpr std::string_view empty_stdout_message = "hook-check with no messages should produce empty stdout, got: ";
constexpr std::string_view idle_stdout_message =
    "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: ";
constexpr std::string_view inbox_message = "inbox message should remain for poll to deliver";
// Holds the body that the drain case looks for as well as the one the chain looks for. An output
// with this text gets both cases past their body checks, so a row can single out what is missing
// around the bodies.
constexpr std::string_view both_bodies = "Hello from integration test / Chain test message";

// On Windows the system's text differs between Windows and Wine; the code does not.
constexpr std::string_view not_a_program = test::on_windows ? "{*} (os error 193)" : "Exec format error";
// Used at the end of a start error, after the tool's path. The Windows form leaves the wording
// open and fixes just the code in parentheses.
constexpr std::string_view no_such_file = test::on_windows ? "{*} (os error 2)" : "No such file or directory";

// Every case failing at its first start of the tool, which cannot start for `why`.
std::vector<Expected> every_start(std::string_view why) {
    // {tool} stays a placeholder here, because the path depends on the row's suite and is filled
    // in by the test. With "Exec format error" a hook-check case ends up expecting "failed to
    // spawn hook-check: cannot start {tool}: Exec format error".
    const std::string error = "cannot start {tool}: " + std::string(why);
    // The chain differs from the others because its first start is deliver, not a hook.
    return {{chain, "run_deliver(deliver", "deliver failed: " + error},
            {clears, "run_hook_check(", "failed to spawn hook-check: " + error},
            {drains, "run_hook_check(", "failed to spawn hook-check: " + error},
            {empty, "run_hook_check(", "failed to spawn hook-check: " + error},
            {leaves, "run_hook_idle(", "failed to spawn hook-idle: " + error},
            {sets, "run_hook_idle(", "failed to spawn hook-idle: " + error},
            {cache, "run_hook_check(", "failed to spawn hook-check: " + error}};
}

// Every case failing at its first exit-code check, `code` being what the tool
// returned and `deliver_stderr` what deliver wrote to standard error.
std::vector<Expected> every_exit_check(int code, std::string_view deliver_stderr) {
    // The expected texts differ by case because some checks carry a message and others do not; the
    // latter use equality with an empty message. Just the chain's text includes standard error, so
    // `deliver_stderr` affects that entry alone.
    return {
        {chain, "delivered.code",
         equality("deliver should exit 0, stderr: " + std::string(deliver_stderr), code, 0)},
        {clears, "CHECK_EQ(output.code, 0)", equality("", code, 0)},
        {drains, "output.code", equality(check_exit_message, code, 0)},
        {empty, "output.code", equality(check_exit_message, code, 0)},
        {leaves, "CHECK_EQ(output.code, 0)", equality("", code, 0)},
        {sets, "output.code", equality(idle_exit_message, code, 0)},
        {cache, "CHECK_EQ(output.code, 0)", equality("", code, 0)},
    };
}

// Builds the table. A case ends at its first failing check, so a row names at most one failure per
// case, even when a fault would break later checks of that case too. Cases a row does not name are
// expected to pass.
std::vector<Row> rows() {
    // A check without a message reports its condition as written in the source, so these two must
    // follow the cases' spelling exactly, quotes and negation included.
    const std::string no_has_messages_after_check = R"(assertion failed: !perch.join(".has-messages").exists())";
    const std::string no_idle_ready_after_check = R"(assertion failed: !perch.join(".idle-ready").exists())";
    // Appended to a "got:" text when the output was too long to be kept whole. The byte count is a
    // wildcard; the rest, including the leading line feed, is literal.
    const std::string not_searched =
        "\n({*} bytes of this output, between the parts kept, were neither kept nor searched: the text may stand "
        "there)";
    // Columns are name, fault, arguments, failures, then optionally the filtered count, the suite
    // and the kept spool files. In the row filtering on "hook_idle", 5 of 7 cases are left out and
    // both remaining ones fail, so its summary must say 0 passed, 2 failed, 5 filtered out.
    return {
        {"clean_run_passes_all", "", {}, {}},
        {"clean_run_passes_one_at_a_time", "", {"--test-threads", "1"}, {}},

        // Every command.
        {"exit_3_fails_every_exit_check", "exit-3", {}, every_exit_check(3, "kesh fault: exit 3")},
        {"exit_3_one_at_a_time", "exit-3", {"--test-threads=1"}, every_exit_check(3, "kesh fault: exit 3")},
#ifdef _WIN32
        // No signal ends a Windows program: a crash is an exit code, the
        // exception's status, shown as the int it is.
        {"access_violation_reads_as_its_status", "access-violation", {"--test-threads=2"},
         every_exit_check(static_cast<int>(0xC0000005u), "")},
#else
        {"killed_reads_as_code_minus_1", "killed", {"--test-threads=2"}, every_exit_check(-1, "")},
#endif
        {"stderr_noise_passes", "stderr-noise", {}, {}},
#ifndef _WIN32
        // All seven at once, with homes, databases and pipes being opened
        // around every start: the tool still gets 0, 1 and 2 alone.
        {"no_descriptor_but_the_standard_three_reaches_the_tool", "stray-descriptors", {}, {}},
#endif
        {"filter_runs_only_hook_idle_cases",
         "exit-3",
         {"hook_idle"},
         {{leaves, "CHECK_EQ(output.code, 0)", equality("", 3, 0)},
          {sets, "output.code", equality(idle_exit_message, 3, 0)}},
         5},

        // hook-check.
        {"check_exit_3",
         "check-exit-3",
         {},
         {{chain, "check.code", equality("", 3, 0)},
          {clears, "CHECK_EQ(output.code, 0)", equality("", 3, 0)},
          {drains, "output.code", equality(check_exit_message, 3, 0)},
          {empty, "output.code", equality(check_exit_message, 3, 0)},
          {cache, "CHECK_EQ(output.code, 0)", equality("", 3, 0)}}},
        {"check_prints_text_when_nothing_pending",
         "check-prints-text",
         {},
         {{empty, "is_blank(output)", std::string(empty_stdout_message) + "kesh fault: stray text"}}},
        {"check_prints_unicode_white_space_passes", "check-prints-white-space", {"--test-threads=2"}, {}},
        // More than the suite keeps: white space alone passes, and a hand-over
        // lost in the middle fails saying that the middle was not searched.
        {"check_floods_white_space_passes", "check-floods-white-space", {}, {}},
        {"check_buries_hand_over_in_flood",
         "check-buries-hand-over-in-flood",
         {},
         {{chain, R"("Chain test message"), "hook-check should output)",
           "hook-check should output the delivered message, got: {*}\n… {*} bytes cut …\n{*}" + not_searched},
          {drains, R"("hookSpecificOutput")",
           "hook-check should output hookSpecificOutput JSON, got: {*}\n… {*} bytes cut …\n{*}" + not_searched}}},
        {"check_prints_zero_width_space",
         "check-prints-zero-width-space",
         {},
         {{empty, "is_blank(output)", std::string(empty_stdout_message) + "\xE2\x80\x8B"}}},
        {"check_prints_byte_order_mark",
         "check-prints-bom",
         {"--test-threads", "1"},
         {{empty, "is_blank(output)", std::string(empty_stdout_message) + "\xEF\xBB\xBF"}}},
        {"check_output_without_hook_specific_output",
         "check-output-without-hook-output",
         {},
         {{drains, R"("hookSpecificOutput")",
           "hook-check should output hookSpecificOutput JSON, got: <kesh_messages>" + std::string(both_bodies) +
               "</kesh_messages>"}}},
        {"check_output_without_body",
         "check-output-without-body",
         {},
         {{chain, R"("Chain test message"), "hook-check should output)",
           R"(hook-check should output the delivered message, got: {"hookSpecificOutput":"<kesh_messages></kesh_messages>"})"},
          {drains, R"("Hello from integration test"),)",
           R"(hook-check should include message body in output, got: {"hookSpecificOutput":"<kesh_messages></kesh_messages>"})"}}},
        {"check_output_without_kesh_messages",
         "check-output-without-kesh-messages",
         {"--test-threads=2"},
         {{drains, R"("kesh_messages")",
           R"(hook-check should wrap messages in kesh_messages XML, got: {"hookSpecificOutput":")" +
               std::string(both_bodies) + R"("})"}}},
        {"check_keeps_has_messages",
         "check-keeps-has-messages",
         {},
         {{chain, R"(!perch.join(".has-messages").exists())", no_has_messages_after_check},
          {drains, ".has-messages sentinel should be cleared after hook-check drain",
           ".has-messages sentinel should be cleared after hook-check drain"}}},
        {"check_deletes_row_instead_of_marking",
         "check-deletes-row",
         {},
         {{drains, "count_delivered(db)", equality("spool message should be marked delivered after hook-check", 0, 1)}}},
        {"check_leaves_row_pending",
         "check-leaves-row-pending",
         {"--test-threads=1"},
         {{drains, "count_delivered(db)", equality("spool message should be marked delivered after hook-check", 0, 1)}}},
        // The drain case and the chain read the log the tool left and change
        // neither file. The tool keeps links to its spool outside its home,
        // which a jail refuses, so this row runs unjailed.
        {"check_leaves_spool_in_wal_mode_passes_and_is_not_changed",
         "check-leaves-spool-in-wal-mode", {"--sandbox", "off"}, {}, 0, Suite::faulty, 4},
        {"check_adds_pending_row",
         "check-adds-pending-row",
         {},
         {{drains, "count_pending(db)", equality("no pending messages should remain after hook-check", 1, 0)}}},
        {"check_keeps_idle_ready",
         "check-keeps-idle-ready",
         {},
         {{clears, ".idle-ready should be cleared by hook-check (agent is busy)",
           ".idle-ready should be cleared by hook-check (agent is busy)"}}},
        {"check_creates_idle_ready",
         "check-creates-idle-ready",
         {"--test-threads=2"},
         {{chain, R"(!perch.join(".idle-ready").exists())", no_idle_ready_after_check},
          {clears, ".idle-ready should be cleared by hook-check (agent is busy)",
           ".idle-ready should be cleared by hook-check (agent is busy)"}}},
        {"check_skips_session_cache",
         "check-skips-session-cache",
         {},
         {{cache, "CHECK_MSG(cache.exists()", "session cache should be populated after hook-check lookup"}}},
        {"check_cache_without_agent",
         "check-cache-without-agent",
         {},
         {{cache, R"(contains(text, "cache-agent"))",
           R"(session cache should map session_id to kesh_id, got: {"session_id":"test-session-cache-006"})"}}},
        {"check_cache_without_session",
         "check-cache-without-session",
         {"--test-threads", "1"},
         {{cache, R"(contains(text, "test-session-cache-006"))",
           R"(session cache should contain the session_id, got: {"kesh_id":"cache-agent"})"}}},
        {"check_cache_not_utf8",
         "check-cache-not-utf8",
         {},
         {{cache, "read_text(cache)",
           std::string(setup_failure_text) +
               ": cannot read {tmp}{/}.tmp{*}{/}.qen{/}keshery{/}.session-cache: the file is not valid UTF-8"}}},

        // hook-idle.
        {"idle_exit_3",
         "idle-exit-3",
         {},
         {{chain, "idle.code", equality("", 3, 0)},
          {leaves, "CHECK_EQ(output.code, 0)", equality("", 3, 0)},
          {sets, "output.code", equality(idle_exit_message, 3, 0)}}},
        {"idle_prints_one_line_feed",
         "idle-prints-newline",
         {},
         {{leaves, "output.out.empty()", std::string(idle_stdout_message) + "\n"}}},
        {"idle_prints_other_text",
         "idle-prints-text",
         {"--test-threads=2"},
         {{leaves, "output.out.empty()", std::string(idle_stdout_message) + "kesh fault: idle chatter"}}},
        {"idle_reprints_drained_message",
         "idle-reprints-message",
         {},
         {{chain, "hook-idle should NOT re-output already drained messages",
           "hook-idle should NOT re-output already drained messages"},
          {leaves, "output.out.empty()", std::string(idle_stdout_message) + "Chain test message"}}},
        {"idle_skips_idle_ready",
         "idle-skips-idle-ready",
         {},
         {{chain, ".idle-ready should be set after hook-idle\"", ".idle-ready should be set after hook-idle"},
          {leaves, ".idle-ready should be set after hook-idle completes",
           ".idle-ready should be set after hook-idle completes"},
          {sets, ".idle-ready should be set by hook-idle", ".idle-ready should be set by hook-idle"}}},
        {"idle_deletes_inbox_message",
         "idle-deletes-inbox-message",
         {},
         {{leaves, "count_inbox_messages", equality(inbox_message, 0, 1)}}},
        {"idle_renames_inbox_message_to_upper_case",
         "idle-renames-inbox-message",
         {"--test-threads=1"},
         {{leaves, "count_inbox_messages", equality(inbox_message, 0, 1)}}},
        {"idle_adds_inbox_message",
         "idle-adds-inbox-message",
         {},
         {{leaves, "count_inbox_messages", equality(inbox_message, 2, 1)}}},
        {"idle_adds_msg_directory",
         "idle-adds-msg-directory",
         {},
         {{leaves, "count_inbox_messages", equality(inbox_message, 2, 1)}}},
        {"idle_adds_uncounted_entries_passes", "idle-adds-uncounted-entries", {}, {}},

        // deliver.
        {"deliver_fails_with_invalid_utf8_on_stderr",
         "deliver-fails-bad-utf8",
         {},
         {{chain, "delivered.code", equality("deliver should exit 0, stderr: \xEF\xBF\xBD oops", 1, 0)}}},
        {"deliver_fails_silently",
         "deliver-fails-silently",
         {"--test-threads=2"},
         {{chain, "delivered.code", equality("deliver should exit 0, stderr: ", 1, 0)}}},
        {"deliver_skips_has_messages",
         "deliver-skips-has-messages",
         {},
         {{chain, ".has-messages should be set after deliver", ".has-messages should be set after deliver"}}},

        // An executable file that is not a program.
        {"unstartable_tool_fails_every_start", "", {}, every_start(not_a_program), 0, Suite::unstartable},
        // The kesh the suite was built with is gone: each start fails the same way.
        {"missing_tool_fails_every_start", "", {}, every_start(no_such_file), 0, Suite::missing},
        {"missing_tool_fails_every_start_at_one_thread", "", {"--test-threads", "1"}, every_start(no_such_file), 0,
         Suite::missing},
    };
}

// ---- Running a copy of the suite ----

std::string bytes_of(const fs::path& path) {
    // Binary mode keeps line endings as they are on Windows, which a byte comparison needs. A file
    // that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Carries no state of its own; each row becomes a separate test, with its own directories and its
// own suite process.
class FaultTable : public testing::TestWithParam<Row> {};

// Checks go from the whole to the parts: exit status, set of failed cases, order and summary, then
// each failure's text and position, and last the files left on disk. An ASSERT that fails ends the
// row's test at once, so the checks after it do not run, whereas an EXPECT lets them go on.
TEST_P(FaultTable, ReportsExactlyTheExpectedFailures) {
    const Row& row = GetParam();
    // The suite makes its scratch homes in its temporary directory: a
    // private, empty one per row shows what it leaves behind.
    const ScratchHome tmp = ScratchHome::create();

    Command suite;
    // The three macros name separately built programs. The fault variable is set for all of them,
    // but rows with an unstartable or missing tool leave it empty, since there no tool gets to
    // run.
    suite.program = row.suite == Suite::faulty        ? KESH_E2E_FAULTY
                    : row.suite == Suite::unstartable ? KESH_E2E_UNSTARTABLE
                                                      : KESH_E2E_MISSING;
    suite.args = row.args;
    suite.set_env("KESH_FAULT", std::string(row.fault));  // empty: no fault, whatever the parent has
    e2e::set_temporary_directory(suite, tmp.path());
    // Kept apart from `tmp`: links placed there would make the final check for an empty temporary
    // directory fail.
    const ScratchHome kept = ScratchHome::create();
    suite.set_env("KESH_KEEP_DIR", e2e::path_text(kept.path()));
    const RunResult run = run_command(suite, "");
    // Attached to every failure reported from here on, so a broken row can be understood without
    // running the suite by hand.
    SCOPED_TRACE("suite output:\n" + run.out.bytes + "\nsuite errors:\n" + run.err.bytes);

    // Points into the row, which gtest keeps for the length of the test. If a row named a case
    // twice, the later entry would replace the earlier one, and the comparison of the summary's
    // failed count with row.failures.size() would fail.
    std::map<std::string, const Expected*> expected;
    for (const Expected& failure : row.failures)
        expected[std::string(failure.case_name)] = &failure;
    const std::size_t selected = hook_chain_cases().size() - row.filtered_out;

    // The suite must exit with 101 as soon as one case fails, however many do, and with 0
    // otherwise.
    EXPECT_EQ(run.code, row.failures.empty() ? 0 : 101);
    const e2e::Report report = e2e::parse_report(run.out.bytes);
    EXPECT_EQ(report.running, selected);
    EXPECT_EQ(report.status.size(), selected);
    std::set<std::string> failed;
    for (const auto& [name, status] : report.status)
        if (status == "FAILED")
            failed.insert(name);
    std::set<std::string> expected_names;
    for (const auto& entry : expected)
        expected_names.insert(entry.first);
    // Comparing whole sets catches both a case that should have failed and did not, and one that
    // failed unexpectedly.
    EXPECT_EQ(failed, expected_names);
    // A std::set iterates in ascending order, so this is the sorted list. The failure sections and
    // the closing list must both follow it, no matter in which order cases finish on several
    // threads.
    const std::vector<std::string> sorted_failed(failed.begin(), failed.end());
    EXPECT_EQ(report.section_order, sorted_failed);
    EXPECT_EQ(report.failure_list, sorted_failed);

    // The ignored and measured counts are fixed at 0; the other counts are captured and compared
    // below. The time may be anything with two decimals, such as 0.05s.
    const std::regex summary(
        R"(test result: (ok|FAILED)\. (\d+) passed; (\d+) failed; 0 ignored; 0 measured; (\d+) filtered out; finished in \d+\.\d\ds)");
    std::smatch match;
    // Has to be an ASSERT, as the groups read below are filled only by a match. They refer to
    // characters inside report.summary, which therefore has to stay unchanged until they have been
    // read.
    ASSERT_TRUE(std::regex_match(report.summary, match, summary)) << report.summary;
    EXPECT_EQ(match[1], row.failures.empty() ? "ok" : "FAILED");
    // For the row "check_exit_3", 7 selected cases less 5 failures leave 2 passed.
    EXPECT_EQ(std::stoul(match[2]), selected - row.failures.size());
    EXPECT_EQ(std::stoul(match[3]), row.failures.size());
    EXPECT_EQ(std::stoul(match[4]), row.filtered_out);

    for (const auto& [name, want] : expected) {
        SCOPED_TRACE("case " + name);
        const auto found = report.sections.find(name);
        // Stops here if the section is missing, because the iterator is dereferenced next.
        ASSERT_NE(found, report.sections.end());
        const e2e::Section& got = found->second;
        EXPECT_FALSE(got.interrupted);
        // {tmp}, {tool} and {/} are filled in first; {*} is left in place for glob_match, which
        // treats everything else as literal text.
        std::string pattern = replace_all(want->text, "{tmp}", e2e::path_text(tmp.path()));
        // {tool} occurs just in the texts for unstartable and missing tools, so the path chosen
        // for a faulty suite has no effect.
        const fs::path tool = row.suite == Suite::missing ? KESH_MISSING_TOOL : KESH_UNSTARTABLE_TOOL;
        // The path is normalized as text, without looking at the disk, which is needed because the
        // missing tool does not exist. generic_string gives forward slashes on Windows as well.
        pattern = replace_all(pattern, "{tool}", fs::absolute(tool).lexically_normal().generic_string());
        // The separator is a wide character on Windows, hence the cast; both possible values,
        // slash and backslash, fit in a char.
        pattern = replace_all(pattern, "{/}", std::string(1, static_cast<char>(fs::path::preferred_separator)));
        EXPECT_TRUE(glob_match(pattern, got.message)) << "message:\n" << got.message << "\nexpected:\n" << pattern;

        EXPECT_EQ(got.file, "cases/hook_chain.cpp");
        const auto [first, last] = body_of(name);
        ASSERT_TRUE(got.line >= first && got.line <= last)
            << "line " << got.line << " is outside " << name << " (lines " << first << "-" << last << ")";
        // The anchor is looked up in the whole statement, not in the reported line, since a check
        // can span several lines and compilers differ in which end of it they report.
        const std::string statement = e2e::case_statement_at(got.line);
        EXPECT_NE(statement.find(want->anchor), std::string::npos) << "line " << got.line << ": " << statement;
        const std::string& source = case_source_lines()[static_cast<std::size_t>(got.line - 1)];
        // Both bounds are needed before the subscript: columns count from 1, so column 0 would
        // wrap around to a huge index, and column source.size() is the last character.
        ASSERT_GE(got.column, 1);
        ASSERT_LE(static_cast<std::size_t>(got.column), source.size());
        // The exact column depends on the compiler, so it is only required to hit something other
        // than a space, which rules out a position in the indentation.
        EXPECT_NE(source[static_cast<std::size_t>(got.column - 1)], ' ') << "column " << got.column << ": " << source;
    }

    // Must run while `tmp` is still in scope, as the directory itself belongs to it.
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "a scratch home was left in " << tmp.path();

    std::size_t compared = 0;
    // Files come in pairs: a link to the spool file and, under the same name plus ".at-exit", the
    // bytes to compare it with. The link still reads the file after the scratch home is gone, so a
    // change made by the suite after the tool ended would show.
    for (const fs::directory_entry& entry : fs::directory_iterator(kept.path())) {
        // extension() gives the part from the last dot on, so "a.db.at-exit" is skipped here and
        // read as the partner of "a.db".
        if (entry.path().extension() == ".at-exit")
            continue;
        ++compared;
        // Compared inside EXPECT_TRUE so that a difference is reported by file name instead of
        // printing the contents of both files.
        EXPECT_TRUE(bytes_of(entry.path()) == bytes_of(entry.path().string() + ".at-exit"))
            << entry.path().filename() << " changed after the tool ended";
    }
    // Without this count the loop would pass on an empty directory. It also requires that rows
    // with the default of 0 keep no files.
    EXPECT_EQ(compared, row.spool_files_kept);
}

// The rows are copied into gtest's own storage, so nothing in them may refer to locals of rows().
// The name function makes tests selectable by row, for example
// Faults/FaultTable.ReportsExactlyTheExpectedFailures/idle_exit_3.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace kesh_e2e
