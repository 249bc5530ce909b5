/*
 * Turns tool runs into text for people and for checks. In a transcript the input and both outputs
 * take one path: append_stream writes a heading with the byte count, output_block chooses which
 * start and end to show, and append_cut_block sets them as barred lines around a marker for the
 * gap. Bytes are cut first and decoded afterwards, so limits and counts refer to raw bytes, not to
 * the decoded text. No state is kept between calls; the append helpers add to a string that their
 * caller owns.
 */
#include "process/transcript.h"

#include <algorithm>
#include <utility>

#include "base/signals.h"
#include "base/text_cut.h"
#include "base/utf8.h"
#include "process/transcript_platform.h"

namespace kesh_e2e {
namespace {

// Works from a list of harmless characters, so anything not on it, such as a space, `*`, `~` or a
// byte of a non-ASCII character, leads to quoting. Empty text needs quotes too, or the argument
// would vanish from the line.
bool needs_quoting(std::string_view text) {
    if (text.empty()) return true;
    return !std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
    });
}

}  // namespace

std::string shell_quote(std::string_view text) {
    if (!needs_quoting(text)) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote in the text closes the string,
        // adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string shell_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line = shell_quote(program);
    for (const auto& a : args) {
        line += ' ';
        line += shell_quote(a);
    }
    return line;
}

namespace {

// Each line of `text` indented behind a bar that shows where it begins.
void append_block(std::string& out, std::string_view text) {
    std::size_t start = 0;
    // A line break at the end opens no further line: "a\nb" and "a\nb\n" both give two barred
    // lines, which is why output_block notes a missing final break separately. An empty line in
    // the middle still gets its bar.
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

// The total decides whether a stream counts as empty, and the heading gives that total even where
// fewer bytes were kept.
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

// Presents bytes that are all at hand as a capture with nothing missing: the total and the cut
// position both equal the size, so the input is laid out just like the outputs.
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
        // append_block has already ended the line, so without this note a line broken off by the
        // cut would look complete.
        if (!part.head.empty() && part.head.back() != '\n')
            out += "    (the line goes on)\n";
        out += "    " + bytes_cut_marker(cut) + "\n";
        append_block(out, part.tail);
    }
}

}  // namespace

Excerpt cut_excerpt(std::string_view bytes, std::size_t head, std::size_t tail) {
    const Utf8Cut part = cut_utf8(bytes, head, tail);
    return {decode_utf8_lossy(part.head), part.cut, decode_utf8_lossy(part.tail)};
}

std::string excerpt(std::string_view bytes, std::size_t head, std::size_t tail) {
    Excerpt e = cut_excerpt(bytes, head, tail);
    // A member of a local object is not moved implicitly on return; without std::move the text
    // would be copied.
    if (e.cut == 0) return std::move(e.head);
    std::string out = std::move(e.head);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += bytes_cut_marker(e.cut) + "\n";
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
    // A stream kept whole has no gap of its own and is cut like any other text.
    if (!output.cut())
        return output_block(output.bytes, head, tail);
    // The start comes from the kept head, the end from the kept tail.
    const std::string_view kept = output.bytes;
    const std::string_view first = kept.substr(0, output.cut_at);
    const std::string_view last = kept.substr(output.cut_at);
    // Each side is cut by itself, so neither excerpt reaches across the gap between the kept head
    // and the kept tail.
    const std::string_view head_kept = cut_utf8(first, head, 0).head;
    const Utf8Cut end = cut_utf8(last, 0, tail);
    // When nothing is cut, cut_utf8 leaves the whole text in its head and not in its tail, so
    // `last` is taken as it is.
    const std::string_view tail_kept = end.cut == 0 ? last : end.tail;
    const Excerpt part{decode_utf8_lossy(head_kept), 0, decode_utf8_lossy(tail_kept)};
    std::string out;
    // Counts the bytes dropped during capture together with those kept but not shown. With a total
    // of 1,000,000 ASCII bytes, 10,000 kept on each side and limits of 4096, the marker says
    // 1,000,000 - 8,192 = 991,808.
    append_cut_block(out, part, output.total - head_kept.size() - tail_kept.size());
    if (kept.back() != '\n') out += "    (no line break at the end)\n";
    return out;
}

std::string captured_text(CapturedOutput output) {
    if (!output.cut())
        return make_valid_utf8(std::move(output.bytes));
    // The two sides are decoded apart, so bytes from either side of the gap cannot join into a
    // character the tool never wrote.
    std::string text = decode_utf8_lossy(std::string_view(output.bytes).substr(0, output.cut_at));
    text += "\n" + bytes_cut_marker(output.cut_bytes()) + "\n";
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
        // An empty problem means the kill succeeded, which gives a line such as "left behind: pid
        // 42, killed: sleep 60".
        out += leftover.problem.empty() ? "killed" : "could not be killed: " + escape_for_terminal(leftover.problem);
        out += ": " + leftover.command_line + "\n";
    }
    return out;
}

std::string signal_description(int signal) {
    const std::string name = signal_name(signal);
    if (name.empty())
        return "signal " + std::to_string(signal);
    return name + " (" + std::to_string(signal) + ")";
}

std::string describe_duration(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    // Must come before the test for whole seconds, which 0 would pass as well and give "0s".
    if (ms == 0) return "no limit";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

std::string transcript(const Command& command, std::string_view input, const RunLimits& limits,
                       const RunResult* result, const RunError* error) {
    std::string out = "──── tool run ────\n";
    out += "  command: " + escape_for_terminal(command_line(command)) + "\n";
    if (command.env.empty() && command.unset.empty()) {
        out += "  environment: inherited, nothing set\n";
    } else {
        out += "  environment: inherited, with\n";
        // The value is quoted first and the whole entry escaped after that, line breaks included,
        // so each variable stays on one line of the record.
        for (const auto& [key, value] : command.env)
            out += "    " + escape_for_terminal(key + "=" + shell_quote(value), LineBreaks::escape) + "\n";
        for (const std::string& key : command.unset)
            out += "    " + escape_for_terminal(key, LineBreaks::escape) + " removed\n";
    }
    if (command.jail) {
        std::string beneath;
        for (const std::filesystem::path& directory : command.jail->writable)
            beneath += (beneath.empty() ? "" : ", ") + directory.string();
        out += "  jailed: writes only beneath " + escape_for_terminal(beneath, LineBreaks::escape) + "\n";
    }
    append_stream(out, "stdin", input);

    // Without a result there is no ending, leftover or output to report, so the record closes
    // here, after the command and its input.
    if (result == nullptr) {
        out += "  ended: the run failed: ";
        out += error != nullptr ? escape_for_terminal(error->what()) : "unknown error";
        out += "\n──── end of tool run ────\n";
        return out;
    }

    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(result->elapsed).count();
    const std::string after = " (after " + std::to_string(took) + " ms)";
    // A signal takes precedence: the exit code is used only when the signal is 0.
    const std::string how =
        result->signal != 0 ? "killed by " + signal_description(result->signal) : exit_code_text(result->code);
    const std::string limit = describe_duration(limits.timeout);
    switch (result->end) {
    case RunEnd::not_started:
        out += "  ended: not started: the run was interrupted before it began\n";
        break;
    case RunEnd::cancelled:
        out += "  ended: " + how + ": the run was interrupted, so " + std::string(stop_words.stopped) + after + "\n";
        break;
    case RunEnd::outputs_held:
        out += "  ended: " + how + ", but " + std::string(held_outputs_words) + limit + ", so " +
               std::string(stop_words.killed) + after + "\n";
        break;
    case RunEnd::timed_out:
        out += "  ended: " + how + ": it did not finish within the time limit of " + limit +
               ", so " + std::string(stop_words.stopped) + after + "\n";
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
    // A run that never started has no outputs; showing them as empty would suggest that the tool
    // ran and wrote nothing.
    if (result->end != RunEnd::not_started) {
        append_stream(out, "stdout", result->out);
        append_stream(out, "stderr", result->err);
    }
    out += "──── end of tool run ────\n";
    return out;
}

}  // namespace kesh_e2e
