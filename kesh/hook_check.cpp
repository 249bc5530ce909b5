// kesh hook-check: hands the session's agent every pending message of its
// spool, exactly once, and marks the agent busy.
#include "commands.h"
#include "failure.h"
#include "files.h"
#include "message_format.h"
#include "perch.h"
#include "session.h"
#include "spool.h"

namespace kesh {

namespace {

// Puts `.has-messages` back before a rollback, so that the messages that stay
// pending stay signalled.
void keep_signalled(const fs::path& sentinel) noexcept {
    try {
        create_sentinel(sentinel);
    } catch (const Failure& error) {
        report(error.what());
    }
}

}  // namespace

int hook_check(const std::vector<std::string>& args) {
    const HookInput input = read_hook_input("hook-check", args);
    const fs::path home = tool_home();
    const fs::path perch = perch_dir(home, find_agent(home, input.session_id));

    // The agent is about to work, so it is no longer idle.
    remove_sentinel(perch / idle_ready_file);

    // Without a spool nothing was ever queued here, and there is nothing to say.
    const fs::path spool_path = perch / spool_file;
    if (!path_exists(spool_path)) {
        return exit_ok;
    }
    Spool spool = Spool::open(spool_path, /*create=*/false, Durability::commit_points);
    Transaction transaction(spool);
    const std::vector<Message> messages = spool.take_pending();

    // Nothing is pending any more once this transaction commits, so the
    // sentinel goes now, while the write lock is held: deliver creates it
    // inside its own transaction, so the sentinel seen here never belongs to
    // a message queued after the ones just taken (see deliver.cpp).
    const fs::path has_messages = perch / has_messages_file;
    remove_sentinel(has_messages);

    // The output is written in full before the commit. If it cannot be, the
    // rollback leaves every message pending: a message is never marked
    // delivered without having been handed over.
    if (!messages.empty()) {
        if (const std::optional<std::string> why = write_standard_output(hook_output(input.event_name, messages))) {
            keep_signalled(has_messages);
            transaction.rollback();
            throw Failure("cannot write the messages to standard output: " + *why +
                          "; they stay pending for the next hook-check");
        }
    }
    try {
        transaction.commit();
    } catch (const Failure& error) {
        if (messages.empty()) {
            throw;
        }
        keep_signalled(has_messages);
        throw Failure(std::string(error.what()) + " (the messages were handed over but stay pending, so the next "
                                                  "hook-check hands them over again)");
    }
    return exit_ok;
}

}  // namespace kesh
