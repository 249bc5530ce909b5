#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kesh_e2e {
namespace {

// The well-formed sequences of the Unicode Standard, Table 3-7: for a lead
// byte, the length of its sequence and the range allowed for the second byte
// (every later byte is 80..BF). A length of 0 marks a byte that never starts
// a sequence (80..C1, F5..FF).
struct Lead {
    std::uint8_t length;
    std::uint8_t low;
    std::uint8_t high;
};

constexpr Lead lead_of(std::uint8_t b) {
    if (b < 0x80) return {1, 0, 0};
    if (b < 0xC2) return {0, 0, 0};
    if (b < 0xE0) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b < 0xF0) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b < 0xF4) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

constexpr bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at `i`, or 0 when the bytes from `i` do
// not form one; `*consumed` then gets the length of the maximal subpart (at
// least 1), the bytes that one U+FFFD stands for.
std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t i, std::size_t* consumed) {
    const Lead lead = lead_of(p[i]);
    if (lead.length == 1) return 1;
    if (lead.length == 0) {
        *consumed = 1;
        return 0;
    }
    std::size_t j = i + 1;
    if (j >= n || p[j] < lead.low || p[j] > lead.high) {
        *consumed = j - i;
        return 0;
    }
    ++j;
    for (std::size_t k = 2; k < lead.length; ++k, ++j) {
        if (j >= n || !is_continuation(p[j])) {
            *consumed = j - i;
            return 0;
        }
    }
    return lead.length;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The index of the first byte at or after `i` that is not ASCII, or `n`.
// Most captured output is ASCII, so eight bytes are looked at per step.
std::size_t skip_ascii(const unsigned char* p, std::size_t n, std::size_t i) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ull;
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if ((word & high_bits) != 0)
            break;
        i += 8;
    }
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

// The index of the first ill-formed byte at or after `i`, or `n`.
std::size_t first_invalid(const unsigned char* p, std::size_t n, std::size_t i) {
    for (;;) {
        i = skip_ascii(p, n, i);
        if (i == n)
            return n;
        std::size_t consumed = 0;
        const std::size_t length = sequence_at(p, n, i, &consumed);
        if (length == 0)
            return i;
        i += length;
    }
}

// The code point of the well-formed sequence of `length` bytes at `p`.
char32_t code_point_of(const unsigned char* p, std::size_t length) {
    switch (length) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
        return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
               (p[3] & 0x3F);
    }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = first_invalid(p, n, 0);
    if (i == n)
        return std::string(bytes);
    // Copy the well-formed runs whole, each ill-formed subpart as one U+FFFD.
    std::string out;
    out.reserve(n + n / 8 + 3);
    std::size_t run_start = 0;
    while (i < n) {
        std::size_t consumed = 0;
        sequence_at(p, n, i, &consumed);
        out.append(bytes.data() + run_start, i - run_start);
        out += replacement;
        run_start = i + consumed;
        i = first_invalid(p, n, run_start);
    }
    out.append(bytes.data() + run_start, n - run_start);
    return out;
}

std::string make_valid_utf8(std::string bytes) {
    if (is_valid_utf8(bytes))
        return bytes;
    return decode_utf8_lossy(bytes);
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return first_invalid(p, bytes.size(), 0) == bytes.size();
}

char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t consumed = 0;
    const std::size_t length = sequence_at(p, text.size(), at, &consumed);
    if (length == 0) {
        at += consumed;
        return U'\uFFFD';
    }
    const char32_t c = code_point_of(p + at, length);
    at += length;
    return c;
}

std::string escape_for_terminal(std::string_view bytes, LineBreaks line_breaks) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string text = decode_utf8_lossy(bytes);
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = p[i];
        const bool kept_break = line_breaks == LineBreaks::keep && (b == '\n' || b == '\t');
        if ((b < 0x20 && !kept_break) || b == 0x7F) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else if (b == 0xC2 && i + 1 < text.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
            // U+0080..U+009F, the C1 controls (CSI among them), in their UTF-8 form.
            out += "\\u00";
            out += hex[p[i + 1] >> 4];
            out += hex[p[i + 1] & 0xF];
            ++i;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

void WhiteSpaceScan::add(std::string_view bytes) noexcept {
    for (const char byte : bytes) {
        if (!white_)
            return;
        const auto b = static_cast<unsigned char>(byte);
        if (have_ == 0) {
            if (b < 0x80) {
                white_ = is_white_space(b);
                continue;
            }
            need_ = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
            white_ = need_ != 0;
            code_ = b & (0x7F >> need_);
            have_ = 1;
            continue;
        }
        if (!is_continuation(b)) {
            white_ = false;
            return;
        }
        code_ = (code_ << 6) | (b & 0x3F);
        if (++have_ < need_)
            continue;
        have_ = 0;
        // An overlong form, a surrogate or a code point past U+10FFFF is ill-formed.
        const bool overlong = (need_ == 3 && code_ < 0x800) || (need_ == 4 && code_ < 0x10000);
        white_ = !overlong && code_ <= 0x10FFFF && !(code_ >= 0xD800 && code_ <= 0xDFFF) && is_white_space(code_);
    }
}

std::string_view trim_white_space(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        std::size_t consumed = 0;
        const std::size_t length = sequence_at(p, end, begin, &consumed);
        if (length == 0 || !is_white_space(code_point_of(p + begin, length))) break;
        begin += length;
    }
    while (end > begin) {
        // Step back to the start of the last character (at most 3 continuation bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_continuation(p[start])) --start;
        std::size_t consumed = 0;
        const std::size_t length = sequence_at(p, end, start, &consumed);
        if (length != end - start || !is_white_space(code_point_of(p + start, length))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace kesh_e2e
