/*
 * Turns a tool run into readable text for a report: the command quoted for a shell, its
 * environment, its streams and how it ended. Stream bytes go through cut_excerpt, which picks a
 * head and a tail on character boundaries and decodes them, then through append_block, which
 * escapes control characters line by line. Cutting comes before decoding, so sizes and cut counts
 * refer to the bytes of the stream, not to the decoded text.
 */
#include "hook/transcript.h"

#include <signal.h>
#include <string.h>

#include <algorithm>

#include "hook/utf8.h"

namespace kesh_e2e {
namespace {

// UTF-8 continuation bytes have the top bits 10: 0xA9 & 0xC0 gives 0x80, while ASCII and lead
// bytes give another value.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves a cut position off the middle of a character (at most 3 bytes back).
std::size_t to_boundary_back(std::string_view bytes, std::size_t at) {
    std::size_t p = at;
    while (p > 0 && at - p < 3 && p < bytes.size() && is_continuation(bytes[p])) --p;
    // If the walk still ends on a continuation byte, the bytes here are not well-formed UTF-8 and
    // the original cut stands. In the bytes 61 C3 A9 a cut at 2 moves back to 1.
    return p < bytes.size() && is_continuation(bytes[p]) ? at : p;
}

// Moves the start of the tail past the rest of a split character. The limit of three bytes keeps a
// long run of stray continuation bytes from swallowing the tail.
std::size_t to_boundary_forward(std::string_view bytes, std::size_t at) {
    std::size_t p = at;
    while (p < bytes.size() && p - at < 3 && is_continuation(bytes[p])) ++p;
    return p;
}

bool needs_quoting(std::string_view text) {
    if (text.empty()) return true;
    // Listing the characters that may stay bare means that an unlisted one is at worst quoted
    // needlessly, never left for the shell to interpret.
    return !std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
    });
}

std::string shell_quote(std::string_view text) {
    if (!needs_quoting(text)) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        // A single-quoted shell string cannot contain a single quote, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Text for a terminal: control characters other than tab and line feed
// become visible escapes, so a stray escape sequence or carriage return in
// the tool's output cannot garble the report.
std::string visible(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) {
            out += "\\x";
            // High digit first: byte 0x1B becomes \x1b. Bytes from 0x80 up take the other branch,
            // which keeps multi-byte characters whole.
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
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
        out += visible(text.substr(start, end - start));
        out += '\n';
        // After a final line feed this equals text.size() and ends the loop, so "a\n" gives one
        // line and no empty one after it.
        start = end + 1;
    }
}

void append_stream(std::string& out, std::string_view name, std::string_view bytes) {
    out += "  ";
    out += name;
    if (bytes.empty()) {
        out += ": empty\n";
        return;
    }
    out += " (" + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
    if (!is_valid_utf8(bytes)) out += ", not valid UTF-8: ill-formed sequences shown as U+FFFD";
    out += "):\n";
    out += output_block(bytes);
}

}  // namespace

Excerpt cut_excerpt(std::string_view bytes, std::size_t head, std::size_t tail) {
    Excerpt e;
    if (bytes.size() <= head + tail) {
        e.head = decode_utf8_lossy(bytes);
        return e;
    }
    // Ten ASCII bytes with head 4 and tail 3 give head_end 4, tail_start 7 and cut 3. Boundary
    // moves only widen the gap, so cut is nonzero here and callers can take 0 to mean that nothing
    // was left out.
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
    append_block(out, part.head);
    if (part.cut != 0) {
        // append_block ends the head with a line feed of its own, so this note tells the reader
        // that the break is not in the output.
        if (!part.head.empty() && part.head.back() != '\n') out += "    (the line goes on)\n";
        out += "    … " + std::to_string(part.cut) + " bytes cut …\n";
        append_block(out, part.tail);
    }
    if (bytes.back() != '\n') out += "    (no line break at the end)\n";
    return out;
}

std::string signal_description(int signal) {
    std::string name;
    // sigabbrev_np returns null for real-time signals, which are named by their distance from
    // SIGRTMIN instead. Signal 9 becomes "SIGKILL (9)".
    if (const char* abbrev = ::sigabbrev_np(signal)) {
        name = std::string("SIG") + abbrev;
    } else if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
        name = "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
    } else {
        return "signal " + std::to_string(signal);
    }
    return name + " (" + std::to_string(signal) + ")";
}

std::string describe_duration(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms == 0) return "no limit";
    // Whole seconds are shortened without losing precision: 2000 gives "2s", 1500 stays "1500ms".
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

std::string command_line(const Command& command) {
    std::string line = shell_quote(command.program.string());
    for (const auto& a : command.args) {
        line += ' ';
        line += shell_quote(a);
    }
    return line;
}

std::string transcript(const Command& command, std::string_view input, const RunLimits& limits,
                       const RunResult* result, const RunError* error) {
    std::string out = "──── tool run ────\n";
    out += "  command: " + command_line(command) + "\n";
    if (command.env.empty()) {
        out += "  environment: inherited, nothing set\n";
    } else {
        out += "  environment: inherited, with\n";
        for (const auto& [key, value] : command.env) out += "    " + key + "=" + shell_quote(value) + "\n";
    }
    append_stream(out, "stdin", input);

    if (result == nullptr) {
        out += "  ended: the run failed: ";
        out += error != nullptr ? error->what() : "unknown error";
        out += "\n──── end of tool run ────\n";
        return out;
    }

    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(result->elapsed).count();
    const std::string after = " (after " + std::to_string(took) + " ms)";
    std::string how;
    if (result->signal != 0)
        how = "killed by " + signal_description(result->signal);
    else
        how = "exit code " + std::to_string(result->code);

    // The order decides the wording. An interrupted run is reported as such even if timed_out is
    // set too, and timed_out with exited must be tested before timed_out alone, because there the
    // tool itself had ended and only its streams stayed open.
    if (!result->started) {
        out += "  ended: not started: the run was interrupted before it began\n";
    } else if (result->cancelled) {
        out += "  ended: " + how + ": the run was interrupted, so its process group was stopped" + after + "\n";
    } else if (result->timed_out && result->exited) {
        out += "  ended: " + how + ", but something it started kept its standard output or standard error open past "
               "the time limit of " + describe_duration(limits.timeout) + ", so its process group was killed" + after +
               "\n";
    } else if (result->timed_out) {
        out += "  ended: " + how + ": it did not finish within the time limit of " +
               describe_duration(limits.timeout) + ", so its process group was stopped" + after + "\n";
    } else {
        out += "  ended: " + how + after + "\n";
    }
    if (result->input_closed_early)
        out += "  note: the tool closed its standard input before taking all " + std::to_string(input.size()) +
               " bytes\n";
    append_stream(out, "stdout", result->out);
    append_stream(out, "stderr", result->err);
    out += "──── end of tool run ────\n";
    return out;
}

}  // namespace kesh_e2e
