// kesh: hands messages to agents through the hooks of their host application.
//
//   kesh hook-check             host hook before a prompt: output pending messages
//   kesh hook-idle              host Stop hook: mark the agent idle
//   kesh deliver AGENT SENDER   queue the message on standard input for AGENT
#include <csignal>
#include <cstdio>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "commands.h"
#include "failure.h"
#include "system_text.h"

namespace {

constexpr std::string_view usage_text =
    "usage: kesh COMMAND [ARGUMENTS]\n"
    "\n"
    "commands:\n"
    "  hook-check             host hook: hand the session's agent its pending messages\n"
    "  hook-idle              host Stop hook: mark the session's agent idle\n"
    "  deliver AGENT SENDER   queue the message on standard input for AGENT\n"
    "\n"
    "Hooks read the host's JSON payload on standard input and find their agent by the\n"
    "session: KESH_SESSION_ID, else the payload's \"session_id\". Hooks always exit 0.\n"
    "kesh keeps its data in QEN_HOME, by default $HOME/.qen"
#ifdef _WIN32
    " (without HOME, %USERPROFILE%\\.qen)"
#endif
    ".\n";

struct Command {
    std::string_view name;
    int (*run)(const std::vector<std::string>&);
    bool is_hook;  // a hook reports its failures but exits 0, never breaking the host
};

constexpr Command commands[] = {
    {"hook-check", kesh::hook_check, true},
    {"hook-idle", kesh::hook_idle, true},
    {"deliver", kesh::deliver, false},
};

int run(const Command& command, const std::vector<std::string>& args) {
    try {
        return command.run(args);
    } catch (const kesh::Failure& failure) {
        kesh::report(failure.what());
        return command.is_hook ? kesh::exit_ok : failure.exit_code();
    } catch (const std::exception& error) {
        kesh::report(std::string("unexpected error: ") + error.what());
        return command.is_hook ? kesh::exit_ok : kesh::exit_failure;
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Text mode would turn each line feed kesh writes into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    // A closed output then makes a write fail with EPIPE, which hook-check
    // answers by keeping the messages pending, instead of ending kesh.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    std::vector<std::string> args;
    try {
        args = kesh::command_arguments(argc, argv);
    } catch (const std::exception& error) {
        kesh::report(std::string("cannot read the command line: ") + error.what());
        return kesh::exit_failure;
    }
    const std::string name = args.empty() ? std::string() : args.front();
    if (name == "--help" || name == "-h") {
        std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
        return kesh::exit_ok;
    }
    for (const Command& command : commands) {
        if (command.name == name) {
            return run(command, std::vector<std::string>(args.begin() + 1, args.end()));
        }
    }
    kesh::report(!args.empty() ? "unknown command \"" + name + "\"; see below" : "no command given; see below");
    std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
    return kesh::exit_usage;
}
