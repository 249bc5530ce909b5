#include "process/transcript.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#ifdef _WIN32
#include <cstdio>
#include <stdexcept>

#include "base/wide_text.h"
#include "process/command_line.h"
#endif

namespace kesh_e2e {
namespace {

#ifdef _WIN32
// What the suite does to stop a run: the tool's job is terminated, with every process in it.
constexpr const char* stop_stopped = "its job was terminated";
constexpr const char* stop_killed = "its job was terminated";
#else
constexpr const char* stop_stopped = "its process group was stopped";
constexpr const char* stop_killed = "its process group was killed";
#endif

// "exit code 3"; on Windows a code beyond 16 bits, which is most often an
// NTSTATUS such as an access violation, also in hex: "exit code 3221225477 (0xC0000005)".
std::string exit_code_text(int code) {
#ifdef _WIN32
    const auto bits = static_cast<unsigned long>(static_cast<unsigned int>(code));
    std::string text = "exit code " + std::to_string(bits);
    if (bits > 0xFFFF) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", bits);
        text += std::string(" (") + hex + ")";
    }
    return text;
#else
    return "exit code " + std::to_string(code);
#endif
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves a cut position off the middle of a character (at most 3 bytes back).
std::size_t to_boundary_back(std::string_view bytes, std::size_t at) {
    std::size_t p = at;
    while (p > 0 && at - p < 3 && p < bytes.size() && is_continuation(bytes[p])) --p;
    return p < bytes.size() && is_continuation(bytes[p]) ? at : p;
}

std::size_t to_boundary_forward(std::string_view bytes, std::size_t at) {
    std::size_t p = at;
    while (p < bytes.size() && p - at < 3 && is_continuation(bytes[p])) ++p;
    return p;
}

bool needs_quoting(std::string_view text) {
    if (text.empty()) return true;
    return !std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
    });
}

std::string shell_quote(std::string_view text) {
    if (!needs_quoting(text)) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Each line of `text` indented behind a bar that shows where it begins.
void append_block(std::string& out, std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        out += "    | ";
        out += escape_for_terminal(text.substr(start, end - start));
        out += '\n';
        start = end + 1;
    }
}

std::string bytes_count(std::uint64_t count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

void append_stream(std::string& out, std::string_view name, const CapturedOutput& output) {
    out += "  ";
    out += name;
    if (output.total == 0) {
        out += ": empty\n";
        return;
    }
    out += " (" + bytes_count(output.total);
    if (output.cut())
        out += ", of which the first and last " + bytes_count(output.bytes.size()) + " were kept";
    if (!is_valid_utf8(output.bytes))
        out += ", not valid UTF-8: ill-formed sequences shown as U+FFFD";
    out += "):\n";
    out += output_block(output);
}

void append_stream(std::string& out, std::string_view name, std::string_view bytes) {
    CapturedOutput whole;
    whole.bytes = std::string(bytes);
    whole.total = bytes.size();
    whole.cut_at = bytes.size();
    append_stream(out, name, whole);
}

// Adds the excerpt lines for head and tail with `cut` bytes between them.
void append_cut_block(std::string& out, const Excerpt& part, std::uint64_t cut) {
    append_block(out, part.head);
    if (cut != 0) {
        if (!part.head.empty() && part.head.back() != '\n')
            out += "    (the line goes on)\n";
        out += "    … " + std::to_string(cut) + " bytes cut …\n";
        append_block(out, part.tail);
    }
}

}  // namespace

Excerpt cut_excerpt(std::string_view bytes, std::size_t head, std::size_t tail) {
    Excerpt e;
    if (bytes.size() <= head + tail) {
        e.head = decode_utf8_lossy(bytes);
        return e;
    }
    const std::size_t head_end = to_boundary_back(bytes, head);
    const std::size_t tail_start = to_boundary_forward(bytes, bytes.size() - tail);
    e.head = decode_utf8_lossy(bytes.substr(0, head_end));
    e.cut = tail_start - head_end;
    e.tail = decode_utf8_lossy(bytes.substr(tail_start));
    return e;
}

std::string excerpt(std::string_view bytes, std::size_t head, std::size_t tail) {
    Excerpt e = cut_excerpt(bytes, head, tail);
    if (e.cut == 0) return std::move(e.head);
    std::string out = std::move(e.head);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "… " + std::to_string(e.cut) + " bytes cut …\n";
    out += e.tail;
    return out;
}

std::string output_block(std::string_view bytes, std::size_t head, std::size_t tail) {
    std::string out;
    if (bytes.empty()) return out;
    const Excerpt part = cut_excerpt(bytes, head, tail);
    append_cut_block(out, part, part.cut);
    if (bytes.back() != '\n') out += "    (no line break at the end)\n";
    return out;
}

std::string output_block(const CapturedOutput& output, std::size_t head, std::size_t tail) {
    if (!output.cut())
        return output_block(output.bytes, head, tail);
    // The start comes from the kept head, the end from the kept tail.
    const std::string_view kept = output.bytes;
    const std::string_view first = kept.substr(0, output.cut_at);
    const std::string_view last = kept.substr(output.cut_at);
    Excerpt part;
    const std::size_t head_end = first.size() <= head ? first.size() : to_boundary_back(first, head);
    part.head = decode_utf8_lossy(first.substr(0, head_end));
    const std::size_t tail_start = last.size() <= tail ? 0 : to_boundary_forward(last, last.size() - tail);
    part.tail = decode_utf8_lossy(last.substr(tail_start));
    std::string out;
    append_cut_block(out, part, output.total - head_end - (last.size() - tail_start));
    if (kept.back() != '\n') out += "    (no line break at the end)\n";
    return out;
}

std::string captured_text(CapturedOutput output) {
    if (!output.cut())
        return make_valid_utf8(std::move(output.bytes));
    std::string text = decode_utf8_lossy(std::string_view(output.bytes).substr(0, output.cut_at));
    text += "\n… " + std::to_string(output.cut_bytes()) + " bytes cut …\n";
    text += decode_utf8_lossy(std::string_view(output.bytes).substr(output.cut_at));
    return text;
}

std::string describe_leftovers(const std::vector<Leftover>& leftovers) {
    std::string out;
    for (const Leftover& leftover : leftovers) {
        out += "  left behind";
        if (!leftover.traced)
            out += " (not traced to this run; it matched no run)";
        out += ": pid " + std::to_string(leftover.pid) + ", ";
        out += leftover.problem.empty() ? "killed" : "could not be killed: " + escape_for_terminal(leftover.problem);
        out += ": " + leftover.command_line + "\n";
    }
    return out;
}

std::string signal_description(int signal) {
    std::string name;
#if defined(_WIN32)
    // No signal ends a Windows process: no names to give.
#elif defined(KESH_HAVE_SIGABBREV)
    if (const char* abbrev = ::sigabbrev_np(signal))
        name = std::string("SIG") + abbrev;
#else
    static const std::pair<int, const char*> names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"},
        {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},
        {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
        {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"},
        {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"}};
    for (const auto& [number, known] : names)
        if (number == signal)
            name = known;
#endif
#if defined(SIGRTMIN) && !defined(_WIN32)
    if (name.empty() && signal >= SIGRTMIN && signal <= SIGRTMAX)
        name = "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
#endif
    if (name.empty())
        return "signal " + std::to_string(signal);
    return name + " (" + std::to_string(signal) + ")";
}

std::string describe_duration(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms == 0) return "no limit";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

std::string command_line(const Command& command) {
#ifdef _WIN32
    // The line the program receives, as run_command makes it; one that cannot
    // be made (the run then fails) is shown in the POSIX form below.
    const std::string program = narrow(command.program.wstring());
    try {
        return quote_windows_command_line(program, command.args);
    } catch (const std::invalid_argument&) {
    }
    std::string line = shell_quote(program);
#else
    std::string line = shell_quote(command.program.string());
#endif
    for (const auto& a : command.args) {
        line += ' ';
        line += shell_quote(a);
    }
    return line;
}

std::string transcript(const Command& command, std::string_view input, const RunLimits& limits,
                       const RunResult* result, const RunError* error) {
    std::string out = "──── tool run ────\n";
    out += "  command: " + escape_for_terminal(command_line(command)) + "\n";
    if (command.env.empty()) {
        out += "  environment: inherited, nothing set\n";
    } else {
        out += "  environment: inherited, with\n";
        for (const auto& [key, value] : command.env)
            out += "    " + escape_for_terminal(key + "=" + shell_quote(value), LineBreaks::escape) + "\n";
    }
    append_stream(out, "stdin", input);

    if (result == nullptr) {
        out += "  ended: the run failed: ";
        out += error != nullptr ? escape_for_terminal(error->what()) : "unknown error";
        out += "\n──── end of tool run ────\n";
        return out;
    }

    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(result->elapsed).count();
    const std::string after = " (after " + std::to_string(took) + " ms)";
    const std::string how =
        result->signal != 0 ? "killed by " + signal_description(result->signal) : exit_code_text(result->code);
    const std::string limit = describe_duration(limits.timeout);
    switch (result->end) {
    case RunEnd::not_started:
        out += "  ended: not started: the run was interrupted before it began\n";
        break;
    case RunEnd::cancelled:
        out += "  ended: " + how + ": the run was interrupted, so " + stop_stopped + after + "\n";
        break;
    case RunEnd::outputs_held:
        out += "  ended: " + how + ", but something it started kept its standard output or standard error open past "
               "the time limit of " + limit + ", so " + stop_killed + after + "\n";
        break;
    case RunEnd::timed_out:
        out += "  ended: " + how + ": it did not finish within the time limit of " + limit +
               ", so " + stop_stopped + after + "\n";
        break;
    case RunEnd::exited:
    case RunEnd::signalled:
        out += "  ended: " + how + after + "\n";
        break;
    }
    if (result->input_closed_early)
        out += "  note: the tool closed its standard input before taking all " + std::to_string(input.size()) +
               " bytes\n";
    out += describe_leftovers(result->leftovers);
    if (result->end != RunEnd::not_started) {
        append_stream(out, "stdout", result->out);
        append_stream(out, "stderr", result->err);
    }
    out += "──── end of tool run ────\n";
    return out;
}

}  // namespace kesh_e2e
