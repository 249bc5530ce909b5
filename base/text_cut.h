// Bounding a text for display: where to cut so that no character is split,
// and how a report says what was left out. Every bound the suite shows
// (transcripts, check messages, error messages, listed names) cuts here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kesh_e2e {

// The start and the end of a text that may be too long to show whole: as
// views into it (Utf8Cut), or as decoded copies (Excerpt, for transcripts).
template <class Text>
struct TextCut {
    Text head;              // all of the text when nothing is cut
    std::uint64_t cut = 0;  // bytes left out between head and tail
    Text tail;              // empty when nothing is cut
};
using Utf8Cut = TextCut<std::string_view>;

// At most `head` bytes from the start and `tail` from the end of `text`,
// each cut moved to a character boundary (the head ends before a split
// character, the tail starts after it). A text that fits in head + tail
// comes back whole in `head`. Ill-formed bytes may be cut anywhere.
Utf8Cut cut_utf8(std::string_view text, std::size_t head, std::size_t tail);

// "… 1808 bytes cut …": the line that stands for the middle of a cut text.
std::string bytes_cut_marker(std::uint64_t count);

// `text` whole when it holds at most `max_bytes` bytes; else its start,
// ending between characters, and an ellipsis, together at most `max_bytes`.
std::string shorten_with_ellipsis(std::string_view text, std::size_t max_bytes);

// A text from outside (a path, an argument, a name) as an error message
// quotes it: escaped for the terminal, line breaks too, and at most 80 bytes.
std::string shown_in_message(std::string_view text);

}  // namespace kesh_e2e
