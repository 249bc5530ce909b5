// Lossy UTF-8 decoding and Unicode white space.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kesh_e2e {

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence by
// one U+FFFD. Decode whole buffers: a character split across two calls would
// turn into two replacement characters.
std::string decode_utf8_lossy(std::string_view bytes);

// The same for a buffer the caller gives up: valid UTF-8, the common case,
// comes back as the very same buffer, without a copy.
std::string make_valid_utf8(std::string bytes);

bool is_valid_utf8(std::string_view bytes);

// The character that starts at byte `at` of `text` (at < text.size()), and
// `at` moved past it; an ill-formed subsequence reads as one U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& at);

// A path's text in UTF-8, whatever the locale: path::string() converts
// through it (through the ANSI code page on Windows) and throws on a
// character it lacks. A path is its bytes on POSIX systems; on Windows an
// unpaired surrogate becomes U+FFFD, so a name a tool made never throws.
// (base/platform_posix.cpp, base/platform_windows.cpp)
std::string utf8_text(const std::filesystem::path& path);

// The path that UTF-8 `text` names, whatever the locale: a path made from a
// plain string reads it in the locale's encoding (the ANSI code page on Windows).
std::filesystem::path utf8_path(std::string_view text);

enum class LineBreaks { keep, escape };

// `bytes` made safe to show on a terminal: decoded lossily, then every C0
// control character (but line feed and tab, unless `line_breaks` says to
// escape them too), DEL and every C1 control character shown as a visible
// escape ("\x1b", "\u0085"), so that nothing a tool wrote can move the
// cursor, clear the screen or fake a line of the report.
std::string escape_for_terminal(std::string_view bytes, LineBreaks line_breaks = LineBreaks::keep);

// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` (valid UTF-8) without White_Space code points at either end.
std::string_view trim_white_space(std::string_view text);

// Whether a stream read in pieces is White_Space alone, a character split
// between pieces included; an ill-formed sequence is not White_Space. It
// stops looking at the first byte that settles it.
class WhiteSpaceScan {
public:
    void add(std::string_view bytes) noexcept;
    // So far: true for nothing at all, false while a character is unfinished.
    bool white_space_only() const noexcept { return white_ && have_ == 0; }

private:
    bool white_ = true;
    int have_ = 0;  // bytes of the current character seen
    int need_ = 0;  // bytes it has
    char32_t code_ = 0;
};

}  // namespace kesh_e2e
