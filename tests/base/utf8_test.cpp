// Lossy UTF-8 decoding (maximal subparts, Unicode Table 3-7) and White_Space.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kesh_e2e {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

std::string encode(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

std::string encode_all(std::initializer_list<char32_t> code_points) {
    std::string s;
    for (char32_t c : code_points) s += encode(c);
    return s;
}

constexpr char32_t R = 0xFFFD;

struct Vector {
    int row;
    std::string in;
    std::string out;
};

// The vectors of the project's Unicode reference (decoding by maximal subpart).
const std::vector<Vector>& reference_vectors() {
    static const std::vector<Vector> vectors = {
        {1, bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
         encode_all({0x61, R, R, R, 0x62, R, 0x63, R, R, 0x64})},
        {2, bytes({0xC0, 0xAF, 0xE0, 0x80, 0xBF, 0xF0, 0x81, 0x82, 0x41}), encode_all({R, R, R, R, R, R, R, R, 0x41})},
        {3, bytes({0xED, 0xA0, 0x80, 0xED, 0xBF, 0xBF, 0xED, 0xAF, 0x41}), encode_all({R, R, R, R, R, R, R, R, 0x41})},
        {4, bytes({0xF4, 0x91, 0x92, 0x93, 0xFF, 0x41, 0x80, 0xBF, 0x42}), encode_all({R, R, R, R, R, 0x41, R, R, 0x42})},
        {5, bytes({0xE1, 0x80, 0xE2, 0xF0, 0x91, 0x92, 0xF1, 0xBF, 0x41}), encode_all({R, R, R, R, 0x41})},
        {6, bytes({0xF4, 0x90, 0x80, 0x80}), encode_all({R, R, R, R})},
        {7, bytes({0xF4, 0x8F, 0xBF, 0xBF}), encode_all({0x10FFFF})},
        {8, bytes({0xED, 0x9F, 0xBF}), encode_all({0xD7FF})},
        {9, bytes({0xE0, 0x9F, 0xBF}), encode_all({R, R, R})},
        {10, bytes({0xC2, 0x41, 0x42}), encode_all({R, 0x41, 0x42})},
        {11, bytes({0x61, 0xE2, 0x82, 0x62}), encode_all({0x61, R, 0x62})},
        {12, bytes({0xF0, 0x9F, 0x98}), encode_all({R})},
        {13, bytes({0xC2}), encode_all({R})},
        {14, bytes({0xEF, 0xBB, 0xBF, 0x41}), encode_all({0xFEFF, 0x41})},
        {15, bytes({0x00, 0xF0, 0x9F, 0x98, 0x80, 0xEF, 0xBF, 0xBF}), encode_all({0x0000, 0x1F600, 0xFFFF})},
    };
    return vectors;
}

TEST(Utf8, DecodesEveryReferenceVector) {
    for (const auto& v : reference_vectors()) {
        EXPECT_EQ(decode_utf8_lossy(v.in), v.out) << "row " << v.row;
        EXPECT_TRUE(is_valid_utf8(v.out)) << "row " << v.row;
    }
}

TEST(Utf8, VectorsHoldAfterLongAsciiRunsAndForOwnedBuffers) {
    // The ASCII fast path steps eight bytes at a time; put each vector behind
    // runs of every alignment so that it starts mid-step.
    for (const auto& v : reference_vectors()) {
        for (std::size_t pad = 0; pad < 17; ++pad) {
            const std::string prefix(pad, 'x');
            EXPECT_EQ(decode_utf8_lossy(prefix + v.in + prefix), prefix + v.out + prefix) << "row " << v.row;
            EXPECT_EQ(make_valid_utf8(prefix + v.in), prefix + v.out) << "row " << v.row;
        }
    }
}

TEST(Utf8, ValidBufferComesBackWithoutACopy) {
    std::string text(1 << 16, 'a');
    text += "\xC3\xA9 end";
    const char* storage = text.data();
    const std::string same = make_valid_utf8(std::move(text));
    EXPECT_EQ(same.data(), storage);
    EXPECT_EQ(same.size(), (1u << 16) + 6);
}

TEST(Utf8, ValidityMatchesTheVectors) {
    const std::vector<int> valid_rows = {7, 8, 14, 15};
    for (const auto& v : reference_vectors()) {
        const bool expected = std::find(valid_rows.begin(), valid_rows.end(), v.row) != valid_rows.end();
        EXPECT_EQ(is_valid_utf8(v.in), expected) << "row " << v.row;
    }
}

TEST(Utf8, RunnerEdgeCases) {
    EXPECT_EQ(decode_utf8_lossy(""), "");
    EXPECT_EQ(decode_utf8_lossy("line\n"), "line\n");
    EXPECT_EQ(decode_utf8_lossy(bytes({0x66, 0xFF, 0x6F})), "f\xEF\xBF\xBDo");
    EXPECT_EQ(decode_utf8_lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
    // Surrogates encoded directly are ill-formed; each byte of ED A0 80 is one U+FFFD.
    EXPECT_EQ(decode_utf8_lossy(bytes({0xED, 0xA0, 0x80})), encode_all({R, R, R}));
    // Overlong NUL.
    EXPECT_EQ(decode_utf8_lossy(bytes({0xC0, 0x80})), encode_all({R, R}));
    // A replacement character that arrived as such stays one.
    EXPECT_EQ(decode_utf8_lossy("\xEF\xBF\xBD"), "\xEF\xBF\xBD");
}

TEST(Utf8, DecodesTheWholeBufferSoSplitCharactersSurvive) {
    // A character that straddles two reads is whole in the captured buffer.
    const std::string grin = encode(0x1F600);
    std::string big(70000, 'a');
    big.insert(65535, grin);
    EXPECT_EQ(decode_utf8_lossy(big), big);
}

// An oracle built differently: from the encodings of all scalar values, the
// set of well-formed sequences and of their proper prefixes. At each position
// the longest run of bytes that is a prefix of some well-formed sequence is
// the maximal subpart; if it is whole it is a character, else one U+FFFD.
class Oracle {
public:
    Oracle() {
        whole_.reserve(0x110000);
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            const std::string e = encode(c);
            whole_.push_back(key(e));
            // Prefixes repeat for every 64 code points that share them.
            if ((c & 0x3F) == 0)
                for (std::size_t k = 1; k < e.size(); ++k) prefixes_.push_back(key(std::string_view(e).substr(0, k)));
        }
        for (auto* list : {&whole_, &prefixes_}) {
            std::sort(list->begin(), list->end());
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
    }
    std::string decode(std::string_view in) const {
        std::string out;
        std::size_t i = 0;
        while (i < in.size()) {
            std::size_t best = 0;
            bool whole = false;
            for (std::size_t k = 1; k <= 4 && i + k <= in.size(); ++k) {
                const std::uint64_t part = key(in.substr(i, k));
                if (std::binary_search(whole_.begin(), whole_.end(), part)) {
                    best = k;
                    whole = true;
                    break;
                }
                if (!std::binary_search(prefixes_.begin(), prefixes_.end(), part)) break;
                best = k;
            }
            if (whole) {
                out += in.substr(i, best);
                i += best;
            } else {
                out += "\xEF\xBF\xBD";
                i += best == 0 ? 1 : best;
            }
        }
        return out;
    }

private:
    // Up to four bytes and their count in one number.
    static std::uint64_t key(std::string_view bytes) {
        std::uint64_t k = bytes.size();
        for (char b : bytes) k = (k << 8) | static_cast<unsigned char>(b);
        return k;
    }

    std::vector<std::uint64_t> whole_;
    std::vector<std::uint64_t> prefixes_;
};

TEST(Utf8, AgreesWithAnIndependentOracle) {
    const Oracle oracle;
    for (const auto& v : reference_vectors()) ASSERT_EQ(oracle.decode(v.in), v.out) << "oracle, row " << v.row;

    // Every string of one and two bytes.
    for (int a = 0; a < 256; ++a) {
        for (int b = -1; b < 256; ++b) {
            std::string in(1, static_cast<char>(a));
            if (b >= 0) in += static_cast<char>(b);
            ASSERT_EQ(decode_utf8_lossy(in), oracle.decode(in)) << "bytes " << a << " " << b;
            ASSERT_EQ(is_valid_utf8(in), decode_utf8_lossy(in) == in) << "bytes " << a << " " << b;
        }
    }
    // Every string of three and four bytes over the bytes at the table's edges.
    const std::vector<int> edges = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                    0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    for (int a : edges)
        for (int b : edges)
            for (int c : edges) {
                const std::string in3 = bytes({a, b, c});
                ASSERT_EQ(decode_utf8_lossy(in3), oracle.decode(in3));
                for (int d : edges) {
                    const std::string in4 = bytes({a, b, c, d});
                    ASSERT_EQ(decode_utf8_lossy(in4), oracle.decode(in4));
                    ASSERT_EQ(is_valid_utf8(in4), oracle.decode(in4) == in4);
                }
            }
    // Random strings, biased towards bytes that start or continue sequences.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(edges.size()) - 1);
    std::uniform_int_distribution<int> any(0, 255);
    for (int round = 0; round < 2000; ++round) {
        std::string in;
        for (int k = 0; k < 24; ++k) in += static_cast<char>(round % 2 ? edges[pick(random)] : any(random));
        ASSERT_EQ(decode_utf8_lossy(in), oracle.decode(in));
    }
}

// The 25 code points with the White_Space property.
const std::vector<char32_t> white_space = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                           0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                           0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                           0x2029, 0x202F, 0x205F, 0x3000};

TEST(Utf8, WellFormednessAtTheBoundaries) {
    const struct {
        std::string_view bytes;
        bool valid;
    } table[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc2\x80", true},              // U+0080
        {"\xdf\xbf", true},              // U+07FF
        {"\xe0\xa0\x80", true},          // U+0800
        {"\xed\x9f\xbf", true},          // U+D7FF
        {"\xee\x80\x80", true},          // U+E000
        {"\xef\xbf\xbf", true},          // U+FFFF
        {"\xf0\x90\x80\x80", true},      // U+10000
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\x80", false},                 // lone continuation
        {"\xc0\xaf", false},             // overlong "/"
        {"\xc1\xbf", false},             // overlong
        {"\xe0\x9f\xbf", false},         // overlong three-byte form
        {"\xed\xa0\x80", false},         // surrogate U+D800
        {"\xf0\x8f\xbf\xbf", false},     // overlong four-byte form
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\xe2\x82", false},             // cut short at the end
        {"\xe2\x82x", false},            // cut short in the middle
        {"a\xc3", false},
    };
    for (const auto& row : table)
        EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << ::testing::PrintToString(std::string(row.bytes));
}

TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
    ASSERT_EQ(white_space.size(), 25u);
    int count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool expected = std::find(white_space.begin(), white_space.end(), c) != white_space.end();
        ASSERT_EQ(is_white_space(c), expected) << std::hex << static_cast<std::uint32_t>(c);
        count += expected;
    }
    EXPECT_EQ(count, 25);
}

TEST(WhiteSpace, LookalikesAreNotWhiteSpace) {
    for (char32_t c : {0x200B, 0x2060, 0xFEFF, 0x180E, 0x001C, 0x001D, 0x001E, 0x001F})
        EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(Trim, RemovesWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space(""), "");
    EXPECT_EQ(trim_white_space(" \t\r\n"), "");
    EXPECT_EQ(trim_white_space("  a b  "), "a b");
    EXPECT_EQ(trim_white_space("\n{}\n"), "{}");
    // U+0085, U+00A0 and U+3000 are white space.
    EXPECT_EQ(trim_white_space(encode_all({0x85, 'x', 0xA0})), "x");
    EXPECT_EQ(trim_white_space(encode_all({0x3000, 'x', 0x3000, 0x3000})), "x");
    EXPECT_EQ(trim_white_space(encode_all({0x3000, 0x85, 0xA0})), "");
    std::string all;
    for (char32_t c : white_space) all += encode(c);
    EXPECT_EQ(trim_white_space(all + "mid" + all), "mid");
    EXPECT_EQ(trim_white_space(all), "");
}

TEST(Trim, KeepsLookalikes) {
    // U+200B, U+FEFF and U+001C are not white space.
    for (char32_t c : {0x200B, 0xFEFF, 0x001C, 0x2060, 0x180E}) {
        const std::string s = encode(c);
        EXPECT_EQ(trim_white_space(" " + s + " "), s) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_EQ(trim_white_space(s), s);
    }
    EXPECT_EQ(trim_white_space(encode_all({0x3000, 0x200B, 'x', 0xFEFF, 0x3000})), encode_all({0x200B, 'x', 0xFEFF}));
}

TEST(Trim, InnerWhiteSpaceStays) {
    EXPECT_EQ(trim_white_space(encode_all({' ', 'a', 0x3000, 'b', ' '})), encode_all({'a', 0x3000, 'b'}));
}

// Read in two pieces split anywhere, a stream is blank exactly when its lossy
// decoding trims to nothing.
TEST(WhiteSpaceScan, AgreesWithTrimmingTheDecodedTextAtEverySplit) {
    std::string all;
    for (char32_t c : white_space) all += encode(c);
    const std::vector<std::string> streams = {
        "", all, all + all, all + "x", encode(0x200B) + all,
        all + bytes({0xC0, 0xA0}),              // an overlong space
        all + bytes({0xE0, 0x80, 0xA0}),        // the same in three bytes
        all + bytes({0xED, 0xA0, 0x80}),        // a surrogate
        all + bytes({0xF4, 0x90, 0x80, 0x80}),  // past U+10FFFF
        all + bytes({0xE3, 0x80}),              // U+3000 unfinished at the end
        all + bytes({0xE3, 0x80, ' '}),         // and broken off
    };
    for (const std::string& stream : streams) {
        const bool blank = trim_white_space(decode_utf8_lossy(stream)).empty();
        for (std::size_t split = 0; split <= stream.size(); ++split) {
            WhiteSpaceScan scan;
            scan.add(std::string_view(stream).substr(0, split));
            scan.add(std::string_view(stream).substr(split));
            EXPECT_EQ(scan.white_space_only(), blank) << escape_for_terminal(stream) << " split at " << split;
        }
    }
}

TEST(Trim, StopsAtIllFormedBytes) {
    // Not valid UTF-8, so outside the contract, but never read past the text.
    EXPECT_EQ(trim_white_space(bytes({' ', 0x80, ' '})), bytes({0x80}));
    EXPECT_EQ(trim_white_space(bytes({' ', 0xE3, 0x80})), bytes({0xE3, 0x80}));
}

}  // namespace
}  // namespace kesh_e2e
