// The commands of kesh. Each takes the arguments after its name, returns the
// exit status, and throws Failure when it cannot do its work.
#pragma once

#include <string>
#include <vector>

namespace kesh {

// Host hook, run when the agent is about to take a prompt: hands over the
// agent's pending messages and marks the agent busy.
int hook_check(const std::vector<std::string>& args);

// Host hook, run on the Stop event: marks the agent idle. Prints nothing.
int hook_idle(const std::vector<std::string>& args);

// kesh deliver AGENT SENDER: queues standard input as a message for AGENT.
int deliver(const std::vector<std::string>& args);

}  // namespace kesh
