// The seven cases, in the order in which kesh's behaviour builds up: the check
// hook alone, the idle hook alone, then the whole chain on one perch.
//
// Each case function stands on a line of its own as "void <name>() {"; the
// build reads the case table, with each name's position, from these lines.

#include <cstdint>
#include <string>

#include "fixtures/files.h"
#include "fixtures/home_layout.h"
#include "fixtures/inbox.h"
#include "fixtures/spool_db.h"
#include "hook/hook_runner.h"
#include "process/transcript.h"
#include "base/utf8.h"
#include "check/check.h"

namespace kesh_e2e::cases {
namespace {

// The match is on bytes, with case and spacing counted; an empty `part` is found in any text.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Standard output is White_Space alone, the part of it not kept included.
bool is_blank(const HookOutput& output) {
    // With nothing cut, `out` is the whole output and trimming it settles the question. With bytes
    // cut, `out` could trim to nothing although the dropped part held text, so the answer comes
    // from the flag instead.
    return output.out_cut == 0 ? trim_white_space(output.out).empty() : output.out_white_space_only;
}

// Standard output for a failure message; a cut one says what was not looked at.
std::string printed(const HookOutput& output) {
    if (output.out_cut == 0)
        return output.out;
    // contains() searches `out` alone, so after a cut a failed search does not prove that kesh
    // never printed the text. The note keeps a reader of the failure from concluding that it did
    // not.
    return output.out + "\n(" + std::to_string(output.out_cut) +
           " bytes of this output, between the parts kept, were neither kept nor searched: the text may stand there)";
}

}  // namespace

void hook_check_no_messages_returns_empty() {
    ScratchHome home = setup_home();
    create_perch(home.path(), "empty-agent", "test-session-empty-001");

    // The hook is given a session id and not the agent's name, so the id must be the one passed to
    // create_perch above. The same pairing holds in the other cases.
    HookOutput output = run_hook_check(home.path(), "test-session-empty-001");
    CHECK_EQ_MSG(output.code, 0, "hook-check should always exit 0");
    // White space passes here, so a lone newline is accepted; the idle case further down asks for
    // no bytes at all.
    CHECK_MSG(is_blank(output), "hook-check with no messages should produce empty stdout, got: {}", output.out);
}

void hook_check_drains_pending_message() {
    ScratchHome home = setup_home();
    Path perch = create_perch(home.path(), "msg-agent", "test-session-msg-002");
    {
        // The block ends this connection's life before the hook starts, so the case does not hold
        // the spool open while the tool works on it.
        SqliteConnection db = SqliteConnection::open(perch.join("spool.db"));
        create_messages_table(db);
        insert_message(db, "friend", "Hello from integration test", 0, 0);
    }
    // The row was put into the spool directly, without a deliver run, so the sentinel that deliver
    // would leave has to be written by hand.
    write_file(perch.join(".has-messages"), "");

    HookOutput output = run_hook_check(home.path(), "test-session-msg-002");
    CHECK_EQ_MSG(output.code, 0, "hook-check should always exit 0");
    // The three searches look for separate substrings and parse neither JSON nor XML, so the
    // layout around the fragments may change without failing the case.
    CHECK_MSG(contains(output.out, "hookSpecificOutput"), "hook-check should output hookSpecificOutput JSON, got: {}",
              printed(output));
    CHECK_MSG(contains(output.out, "Hello from integration test"),
              "hook-check should include message body in output, got: {}", printed(output));
    CHECK_MSG(contains(output.out, "kesh_messages"), "hook-check should wrap messages in kesh_messages XML, got: {}",
              printed(output));
    CHECK_MSG(!perch.join(".has-messages").exists(), ".has-messages sentinel should be cleared after hook-check drain");

    // The spool is read back through a new connection once the hook is done. Both counts are
    // needed: a hook that deleted the row would also leave 0 pending, but then 0 delivered instead
    // of 1.
    SqliteConnection db = SqliteConnection::reopen(perch.join("spool.db"));
    CHECK_EQ_MSG(count_delivered(db), 1, "spool message should be marked delivered after hook-check");
    CHECK_EQ_MSG(count_pending(db), 0, "no pending messages should remain after hook-check");
}

void hook_check_clears_idle_ready() {
    ScratchHome home = setup_home();
    Path perch = create_perch(home.path(), "idle-agent", "test-session-idle-003");
    write_file(perch.join(".idle-ready"), "");
    // Guards the last check: had the file never been there, its absence after the hook would prove
    // nothing.
    CHECK(perch.join(".idle-ready").exists());

    HookOutput output = run_hook_check(home.path(), "test-session-idle-003");
    CHECK_EQ(output.code, 0);
    CHECK_MSG(!perch.join(".idle-ready").exists(), ".idle-ready should be cleared by hook-check (agent is busy)");
}

void hook_idle_sets_idle_ready() {
    ScratchHome home = setup_home();
    Path perch = create_perch(home.path(), "idle-set-agent", "test-session-idle-004");
    // The reverse guard: the file must be missing now, or finding it later would not show that
    // hook-idle made it.
    CHECK(!perch.join(".idle-ready").exists());

    HookOutput output = run_hook_idle(home.path(), "test-session-idle-004");
    CHECK_EQ_MSG(output.code, 0, "hook-idle should always exit 0");
    CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set by hook-idle");
}

void hook_idle_leaves_messages_for_poll() {
    ScratchHome home = setup_home();
    Path perch = create_perch(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
    // This message is a file in the perch's inbox and not a row in spool.db, and its name is built
    // from the current time in nanoseconds.
    Path message = perch.join("inbox").join(inbox_message_name(nanoseconds_since_epoch()));
    write_file(message, inbox_message_content);

    HookOutput output = run_hook_idle(home.path(), "test-session-idle-drain-005");
    CHECK_EQ(output.code, 0);
    CHECK_MSG(output.out.empty(), "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: {}",
              output.out);
    // A count of 0 would mean that the idle hook took the message itself, and 2 or more that it
    // added one. Only the number of messages is compared, not their content.
    CHECK_EQ_MSG(count_inbox_messages(perch.join("inbox")), 1, "inbox message should remain for poll to deliver");
    CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set after hook-idle completes");
}

void session_cache_populated_on_lookup() {
    ScratchHome home = setup_home();
    create_perch(home.path(), "cache-agent", "test-session-cache-006");
    Path cache = Path(home.path()).join(".qen").join("keshery").join(".session-cache");
    // The cache has to be absent first, so that its presence after the run can be put down to the
    // lookup.
    CHECK_MSG(!cache.exists(), "session cache should not pre-exist");

    HookOutput output = run_hook_check(home.path(), "test-session-cache-006");
    CHECK_EQ(output.code, 0);
    CHECK_MSG(cache.exists(), "session cache should be populated after hook-check lookup");
    std::string text = read_text(cache);
    // Both ids are searched for as plain substrings, which leaves the format of the cache file
    // open.
    CHECK_MSG(contains(text, "test-session-cache-006"), "session cache should contain the session_id, got: {}", text);
    CHECK_MSG(contains(text, "cache-agent"), "session cache should map session_id to kesh_id, got: {}", text);
}

// Three runs of the tool share one perch, and each relies on what the one before left: deliver
// sets .has-messages, hook-check prints the message and removes that file, and hook-idle must then
// stay silent about the message and set .idle-ready. The order of the steps is therefore part of
// the test.
void full_hook_chain_deliver_check_idle() {
    ScratchHome home = setup_home();
    Path perch = create_perch(home.path(), "chain-agent", "test-session-chain-007");

    // deliver addresses the agent by name, while the hooks below find it by session id;
    // create_perch is given both.
    Command deliver = tool_command(home.path());
    deliver.arg("deliver").arg("chain-agent").arg("test-sender");
    RunResult delivered = run_deliver(deliver, "Chain test message\n");
    CHECK_EQ_MSG(delivered.code, 0, "deliver should exit 0, stderr: {}", captured_text(delivered.err));
    CHECK_MSG(perch.join(".has-messages").exists(), ".has-messages should be set after deliver");

    HookOutput check = run_hook_check(home.path(), "test-session-chain-007");
    CHECK_EQ(check.code, 0);
    CHECK_MSG(contains(check.out, "Chain test message"), "hook-check should output the delivered message, got: {}",
              printed(check));
    CHECK(!perch.join(".has-messages").exists());
    // With .idle-ready still missing here, the one found at the end must come from the hook-idle
    // run.
    CHECK(!perch.join(".idle-ready").exists());

    HookOutput idle = run_hook_idle(home.path(), "test-session-chain-007");
    CHECK_EQ(idle.code, 0);
    CHECK_MSG(!contains(idle.out, "Chain test message"), "hook-idle should NOT re-output already drained messages");
    CHECK_MSG(perch.join(".idle-ready").exists(), ".idle-ready should be set after hook-idle");
}

}  // namespace kesh_e2e::cases
