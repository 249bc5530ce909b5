// The suite's nine kesh runs one after another, with nothing else around
// them: the same commands, arguments, environment and standard input as the
// cases, started through the same run_command, in homes that --prepare has
// laid out (and that a timed --run only uses).
//
//   kesh_bench_bare --prepare DIR   lay out DIR/1 .. DIR/7 afresh, and write
//                                   DIR/sequence.sh, the same runs from bash
//   kesh_bench_bare --run DIR       run the nine invocations; status 1 and a
//                                   message if one of them did not exit 0
//
// The runs change their homes (hook-check drains the spool, deliver adds to
// it), so every --run needs a --prepare before it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_home.h"
#include "bench/bench_main.h"
#include "fixtures/files.h"
#include "fixtures/home_layout.h"
#include "fixtures/inbox.h"
#include "fixtures/spool_db.h"
#include "process/child_process.h"
#include "hook/hook_runner.h"

namespace fs = std::filesystem;
using namespace kesh_e2e;

namespace {

// What a case seeds into its perch before it runs the tool.
enum class Seed { none, pending_message, idle_ready, inbox_message };

struct Home {
    std::string_view agent;
    std::string_view session;
    Seed seed;
};

// One per case, in the cases' source order; the directory is DIR/<index + 1>.
constexpr Home homes[] = {
    {"empty-agent", "test-session-empty-001", Seed::none},
    {"msg-agent", "test-session-msg-002", Seed::pending_message},
    {"idle-agent", "test-session-idle-003", Seed::idle_ready},
    {"idle-set-agent", "test-session-idle-004", Seed::none},
    {"idle-drain-agent", "test-session-idle-drain-005", Seed::inbox_message},
    {"cache-agent", "test-session-cache-006", Seed::none},
    {"chain-agent", "test-session-chain-007", Seed::none},
};

fs::path home_dir(const fs::path& dir, std::size_t index) { return dir / std::to_string(index + 1); }

struct Step {
    Command command;
    std::string input;
};

// The run of `hook` in the home of case `index`, built as run_hook builds it.
Step hook_step(const fs::path& dir, std::size_t index, Hook hook) {
    Step step{tool_command(home_dir(dir, index)), hook_payload(hook, homes[index].session)};
    step.command.arg(hook == Hook::check ? "hook-check" : "hook-idle");
    step.command.set_env("KESH_SESSION_ID", std::string(homes[index].session));
    return step;
}

// The chain case's deliver, built as the case builds it.
Step deliver_step(const fs::path& dir, std::size_t index) {
    Step step{tool_command(home_dir(dir, index)), "Chain test message\n"};
    step.command.arg("deliver").arg(std::string(homes[index].agent)).arg("test-sender");
    return step;
}

// hook-check for the four check cases, hook-idle for the two idle cases, then
// the chain: deliver, hook-check, hook-idle.
std::vector<Step> sequence(const fs::path& dir) {
    std::vector<Step> steps;
    for (std::size_t index : {0, 1, 2, 5}) steps.push_back(hook_step(dir, index, Hook::check));
    for (std::size_t index : {3, 4}) steps.push_back(hook_step(dir, index, Hook::idle));
    steps.push_back(deliver_step(dir, 6));
    steps.push_back(hook_step(dir, 6, Hook::check));
    steps.push_back(hook_step(dir, 6, Hook::idle));
    return steps;
}

// Puts into a new perch what its case puts there before running the tool.
void seed(const Path& perch, Seed what) {
    switch (what) {
    case Seed::none: break;
    case Seed::pending_message: {
        SqliteConnection db = SqliteConnection::open(perch.join("spool.db"));
        create_messages_table(db);
        insert_message(db, "friend", "Hello from integration test", 0, 0);
        write_file(perch.join(".has-messages"), "");
        break;
    }
    case Seed::idle_ready: write_file(perch.join(".idle-ready"), ""); break;
    case Seed::inbox_message:
        write_file(perch.join("inbox").join(inbox_message_name(nanoseconds_since_epoch())), inbox_message_content);
        break;
    }
}

std::string shell_quoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// The same runs as a bash script: each payload comes from a file laid out
// here, so bash adds no process and no trailing line break, and the outputs
// go to /dev/null, since bash has nothing to capture them into.
void write_shell_sequence(const fs::path& dir) {
    std::string script = "#!/bin/bash\n# Written by kesh_bench_bare --prepare; the same nine runs as its --run.\n";
    int number = 0;
    for (const Step& step : sequence(dir)) {
        const fs::path input = dir / ("stdin-" + std::to_string(++number));
        write_file(input, step.input);
        // Plain appends: g++ 12 at -O2 warns falsely (-Wrestrict) about chains of "+".
        for (const auto& [key, value] : step.command.env) {
            script += key;
            script += '=';
            script += shell_quoted(value);
            script += ' ';
        }
        script += shell_quoted(step.command.program.string());
        for (const std::string& a : step.command.args) {
            script += ' ';
            script += shell_quoted(a);
        }
        script += " <";
        script += shell_quoted(input.string());
        script += " >/dev/null 2>&1 || exit 1\n";
    }
    write_file(dir / "sequence.sh", script);
}

// Lays out DIR afresh: the seven homes, the payload files and sequence.sh.
int prepare(const fs::path& dir) {
    bench::remove_if_present(dir);
    fs::create_directories(dir);
    for (std::size_t index = 0; index < std::size(homes); ++index) {
        const fs::path home = home_dir(dir, index);
        bench::lay_out_home(home);
        seed(create_perch(home, homes[index].agent, homes[index].session), homes[index].seed);
    }
    write_shell_sequence(dir);
    return 0;
}

// The timed part: the nine runs, each checked for exit status 0 only.
int run(const fs::path& dir) {
    for (const Step& step : sequence(dir)) {
        const RunResult result = run_command(step.command, step.input);
        if (result.code != 0) {
            std::cerr << "kesh_bench_bare: " << step.command.program.string() << ' ' << step.command.args.front()
                      << " in " << step.command.env.front().second << " exited with " << result.code << ": "
                      << result.err.bytes << '\n';
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() != 2 || (args[0] != "--prepare" && args[0] != "--run")) {
        std::cerr << "usage: kesh_bench_bare --prepare DIR | --run DIR\n";
        return 2;
    }
    const fs::path dir = fs::absolute(fs::path(args[1]));
    return bench::run_main("kesh_bench_bare", [&] { return args[0] == "--prepare" ? prepare(dir) : run(dir); });
}
