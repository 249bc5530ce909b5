// kesh deliver AGENT SENDER: queues the message on standard input in the
// agent's spool and signals it with `.has-messages`.
#include <chrono>

#include "commands.h"
#include "failure.h"
#include "files.h"
#include "perch.h"
#include "spool.h"
#include "system_text.h"

namespace kesh {

namespace {

constexpr const char* usage = "usage: kesh deliver AGENT SENDER < MESSAGE";

std::int64_t now_in_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int deliver(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        throw Failure("deliver takes two arguments, AGENT and SENDER, got " + std::to_string(args.size()) + "; " +
                          usage,
                      exit_usage);
    }
    const std::string& agent = args[0];
    const std::string& sender = args[1];
    if (!is_agent_name(agent)) {
        throw Failure("\"" + agent + "\" is not an agent name: it must be one plain path component (not empty, "
                                     "\".\" or \"..\", without \"/\"); " + usage,
                      exit_usage);
    }
    if (sender.empty()) {
        throw Failure(std::string("the sender name is empty; ") + usage, exit_usage);
    }
    const fs::path perch = perch_dir(tool_home(), agent);
    std::error_code error;
    if (!fs::is_directory(perch, error)) {
        throw Failure("agent " + agent + " has no perch at " + path_to_utf8(perch) +
                      "; check the agent name, and that its listener has started");
    }

    std::string body = read_standard_input();
    if (body.ends_with('\n')) {
        body.pop_back();  // the line feed that ends the input is not part of the message
    }

    Spool spool = Spool::open(perch / spool_file, /*create=*/true, Durability::every_write);
    Transaction transaction(spool);
    spool.add(sender, body, now_in_seconds());
    // The sentinel is created while this transaction holds the write lock,
    // between the insert and the commit, and hook-check removes it only while
    // it holds the same lock, after taking every pending message. So a
    // hook-check sees the message and the sentinel together or neither:
    // - created before the transaction, a hook-check could run between the
    //   two and remove the sentinel before the message exists, leaving the
    //   message pending with nothing to signal it;
    // - created after the commit, a hook-check could run between the two and
    //   hand the message over, and the sentinel would then signal a message
    //   that is no longer pending.
    // If the commit fails, the sentinel stays without a message: a false
    // alarm that the next hook-check clears, and no message is lost.
    create_sentinel(perch / has_messages_file);
    transaction.commit();
    return exit_ok;
}

}  // namespace kesh
