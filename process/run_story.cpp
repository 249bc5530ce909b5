/*
 * Runs one command and turns what came of it into the texts a report shows. tell_run is the way
 * in: it calls run_command first, and the helpers above it then build each sentence from the
 * finished result. When the run throws a RunError, just the error and a transcript without a
 * result are filled in, and no helper is called. Otherwise the leftovers are sorted into killed
 * and unkillable before the message about the killed ones is written. A helper with nothing to
 * tell returns an empty string.
 */
#include "process/run_story.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "process/transcript.h"
#include "process/transcript_platform.h"

namespace kesh_e2e {
namespace {

// "kesh hook-check": the program's file name and the arguments, for headlines.
std::string short_command(const Command& command) {
    // Joined with single spaces and no quoting, so an argument "a b" looks like two; the text is
    // for reading, not for running again.
    std::string text = command.program.filename().string();
    for (const auto& a : command.args) text += ' ' + a;
    return text;
}

std::string printed_so_far(const RunResult& result) {
    constexpr std::size_t part = 1024;
    if (result.out.total == 0 && result.err.total == 0) return "\nIt printed nothing.";
    std::string text = "\nWhat it printed until then:";
    for (const auto& [name, output] : {std::pair{"stdout", &result.out}, std::pair{"stderr", &result.err}}) {
        text += "\n  ";
        text += name;
        if (output->total == 0) {
            text += ": empty";
            continue;
        }
        text += " (" + std::to_string(output->total) + " bytes):\n";
        text += output_block(*output, part, part);
        // Without this, the break that opens the next stream's heading would leave a blank line.
        text.pop_back();  // the block's last line break
    }
    return text;
}

std::string time_limit_headline(const std::string& name, const RunResult& result, const RunLimits& limits) {
    const std::string limit = describe_duration(limits.timeout);
    switch (result.end) {
    // The tool itself had ended by the limit while something still held its outputs open, so it
    // must not be told as a tool that did not finish.
    case RunEnd::outputs_held:
        return name + " exited, but " + std::string(held_outputs_words) + limit + "; " +
               std::string(stop_words.killed) + printed_so_far(result);
    case RunEnd::timed_out:
        return name + " did not finish within " + limit + "; " + std::string(stop_words.killed) +
               printed_so_far(result);
    // Spelled out instead of a default, so that a compiler that checks switches can point at a
    // RunEnd added later.
    case RunEnd::not_started:
    case RunEnd::cancelled:
    case RunEnd::exited:
    case RunEnd::signalled: break;
    }
    return {};
}

std::string killed_message(const std::string& name, const std::vector<Leftover>& killed) {
    if (killed.empty())
        return {};
    std::string text = name + " left " + std::to_string(killed.size()) +
                       (killed.size() == 1 ? " process" : " processes") +
                       " running after it exited, which the suite killed:\n";
    // The transcript names every one; the message, the first few.
    constexpr std::size_t named = 8;
    for (std::size_t i = 0; i < killed.size() && i < named; ++i)
        text += "  pid " + std::to_string(killed[i].pid) + ": " + killed[i].command_line +
                (killed[i].traced ? "" : " (not traced to this run; it matched no run)") + "\n";
    // Ten killed processes give eight lines and then "and 2 more"; exactly eight give no such
    // line.
    if (killed.size() > named)
        text += "  and " + std::to_string(killed.size() - named) + " more\n";
    return text + "kesh must leave nothing running once it exits (--leaks fail; --leaks report lets such a case pass)";
}

// The first line of a jailed run's error output that tells of an access the
// system refused, cut to a readable length; empty when none does.
std::string refused_access_line(std::string_view err) {
    constexpr std::string_view signs[] = {"Permission denied", "Operation not permitted", "EACCES", "EPERM",
                                          "unable to open database file", "readonly database"};
    // The order of the list decides, not the place in the text: a sign is looked for in the whole
    // output before the next one is tried.
    for (std::string_view sign : signs) {
        const std::size_t at = err.find(sign);
        if (at == std::string_view::npos)
            continue;
        // In "a\nEPERM x\n" the sign is at 2 and the break before it at 1, so begin is 2, end is 9
        // and the line is "EPERM x".
        const std::size_t start = err.rfind('\n', at);
        const std::size_t begin = start == std::string_view::npos ? 0 : start + 1;
        // Without a closing break find gives npos, the largest value, so begin + 200 wins and
        // substr stops at the end of the text.
        const std::size_t end = std::min(err.find('\n', at), begin + 200);
        return escape_for_terminal(err.substr(begin, end - begin));
    }
    return {};
}

// Goes by the words in the error output alone; the exit code is not looked at, so a run that
// succeeded can get the note too.
std::string jail_refusal_note(const std::string& name, const Command& command, const RunResult& result) {
    if (!command.jail)
        return {};
    const std::string line = refused_access_line(result.err.bytes);
    if (line.empty())
        return {};
    return "note: " + name + " ran jailed, and its error output shows a refused access: \"" + line +
           "\"; the jail lets a run write only beneath its scratch home and its temporary directory (and "
           "/dev/null and the like), and refuses it tracing or signalling the suite and other runs; to compare, "
           "run again with --sandbox off";
}

}  // namespace

RunStory tell_run(const Command& command, std::string_view input, const RunLimits& limits) {
    RunStory story;
    try {
        // Only RunError is told as a story; any other exception passes through to the caller.
        story.result = run_command(command, input, limits);
    } catch (const RunError& error) {
        story.error = error;
        story.transcript = transcript(command, input, limits, nullptr, &error);
        return story;
    }
    const RunResult& result = story.result;
    const std::string name = escape_for_terminal(short_command(command));
    story.transcript = transcript(command, input, limits, &result);
    story.headline = time_limit_headline(short_command(command), result, limits);
    for (const Leftover& leftover : result.leftovers) {
        if (leftover.problem.empty()) {
            story.killed.push_back(leftover);
            continue;
        }
        story.unkillable.push_back("process " + std::to_string(leftover.pid) + " (" + leftover.command_line +
                                   "), left by " + name + ", could not be killed: " +
                                   escape_for_terminal(leftover.problem) + "; kill it by hand");
    }
    // Needs the loop above to be done: it counts story.killed, which leaves out those that could
    // not be killed.
    story.killed_text = killed_message(name, story.killed);
    story.jail_refusal = jail_refusal_note(name, command, result);
    return story;
}

}  // namespace kesh_e2e
