// kesh hook-idle: marks the session's agent idle. It prints nothing (the
// host's Stop event takes no hook output) and leaves the agent's messages,
// in the spool and in the inbox, to be handed over later.
#include "commands.h"
#include "failure.h"
#include "files.h"
#include "perch.h"
#include "session.h"

namespace kesh {

int hook_idle(const std::vector<std::string>& args) {
    const HookInput input = read_hook_input("hook-idle", args);
    const fs::path home = tool_home();
    create_sentinel(perch_dir(home, find_agent(home, input.session_id)) / idle_ready_file);
    return exit_ok;
}

}  // namespace kesh
