#include "base/text_cut.h"

#include "base/utf8.h"

namespace kesh_e2e {
namespace {

// A UTF-8 character is at most 4 bytes, so a boundary is at most 3 away.
constexpr std::size_t max_continuation_bytes = 3;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of a head cut at `at`: moved back to the start of the character
// that `at` splits, or left at `at` when no start is near (ill-formed bytes).
std::size_t boundary_before(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return at;
    std::size_t p = at;
    while (p > 0 && at - p < max_continuation_bytes && is_continuation(text[p]))
        --p;
    return is_continuation(text[p]) ? at : p;
}

// The start of a tail cut at `at`: moved past the rest of a split character.
std::size_t boundary_after(std::string_view text, std::size_t at) {
    std::size_t p = at;
    while (p < text.size() && p - at < max_continuation_bytes && is_continuation(text[p]))
        ++p;
    return p;
}

}  // namespace

Utf8Cut cut_utf8(std::string_view text, std::size_t head, std::size_t tail) {
    if (text.size() <= head || text.size() - head <= tail)
        return {text, 0, {}};
    const std::size_t head_end = boundary_before(text, head);
    const std::size_t tail_start = boundary_after(text, text.size() - tail);
    return {text.substr(0, head_end), tail_start - head_end, text.substr(tail_start)};
}

std::string bytes_cut_marker(std::uint64_t count) { return "… " + std::to_string(count) + " bytes cut …"; }

std::string shorten_with_ellipsis(std::string_view text, std::size_t max_bytes) {
    static constexpr std::string_view ellipsis = "…";
    if (text.size() <= max_bytes)
        return std::string(text);
    const std::size_t room = max_bytes > ellipsis.size() ? max_bytes - ellipsis.size() : 0;
    std::string shown(cut_utf8(text, room, 0).head);
    shown += ellipsis;
    return shown;
}

std::string shown_in_message(std::string_view text) {
    constexpr std::size_t shown_bytes = 80;
    return shorten_with_ellipsis(escape_for_terminal(text, LineBreaks::escape), shown_bytes);
}

}  // namespace kesh_e2e
