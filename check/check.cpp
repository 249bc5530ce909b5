/*
 * Builds failure texts and throws them as CaseFailure: fail_setup goes through fail_step, and that
 * through fail, the one place that throws. The where argument is passed along unchanged, so the
 * report points at the check and not at these helpers.
 */
#include "check/check.h"

#include "base/text_cut.h"

namespace kesh_e2e {

void fail(std::string message, std::source_location where) {
    throw CaseFailure{std::move(message), where};
}

void fail_setup(std::string_view error, std::source_location where) {
    fail_step(setup_failure_text, error, where);
}

void fail_step(std::string_view step_message, std::string_view error, std::source_location where) {
    std::string text(step_message);
    text += ": ";
    text += error;
    fail(std::move(text), where);
}

namespace {

// Appends `text` whole up to the bound, else its start and its end with a
// line saying how much of the middle was left out; the cuts fall between
// characters.
void append_bounded(std::string& out, std::string_view text) {
    if (text.size() <= inserted_text_bound) {
        out += text;
        return;
    }
    // The bound is 65536 bytes, so a longer text keeps up to 32768 at each end; the marker line
    // comes on top of that.
    const std::size_t half = inserted_text_bound / 2;
    const Utf8Cut part = cut_utf8(text, half, half);
    out += part.head;
    out += "\n" + bytes_cut_marker(part.cut) + "\n";
    out += part.tail;
}

}  // namespace

std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size());
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Only the pattern is scanned, so a "{}" inside an inserted text stays as it is. Once the
        // arguments run out, further placeholders are copied character by character.
        if (next != args.end() && pattern.compare(i, 2, "{}") == 0) {
            append_bounded(out, *next++);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string equality_failure_text(std::int64_t left, std::int64_t right, std::string_view message) {
    std::string text = "assertion `left == right` failed";
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    text += "\n  left: " + std::to_string(left);
    text += "\n right: " + std::to_string(right);
    return text;
}

}  // namespace kesh_e2e
