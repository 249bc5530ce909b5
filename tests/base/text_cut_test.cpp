/*
 * Checks that shortening text never splits a UTF-8 character and that the bytes left out are
 * counted exactly. A table pins chosen cuts, and a sweep then tries every pair of head and tail
 * sizes on one mixed string. The remaining tests cover the cut marker, the ellipsis, text quoted
 * in messages and the decoding of single characters.
 */
#include "base/text_cut.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace kesh_e2e {
namespace {

// "é" is 2 bytes, "€" 3 and "😀" 4: a cut at any byte inside one of them
// must move to its edge.
TEST(CutUtf8, CutsFallBetweenCharacters) {
    // head and tail are the most bytes to keep at each end; want_cut is the number of bytes
    // dropped between them.
    struct Row {
        const char* name;
        std::string text;
        std::size_t head, tail;
        std::string want_head;
        std::uint64_t want_cut;
        std::string want_tail;
    };
    const std::string euro = "\xE2\x82\xAC";
    const std::string grin = "\xF0\x9F\x98\x80";
    // In the first 3-byte row the text has 11 bytes. A head of 3 would end inside the euro sign
    // and falls back to 2, the tail keeps 2, and 11 - 2 - 2 leaves 7 cut. A tail moves the other
    // way: 4 bytes from the end of "abcdef😀g" lies inside the emoji, so the tail starts after it
    // and keeps 1.
    const Row rows[] = {
        {"fits whole", "abcdef", 3, 3, "abcdef", 0, ""},
        {"fits in the head alone", "abc", 5, 0, "abc", 0, ""},
        {"ascii", "abcdefgh", 2, 3, "ab", 3, "fgh"},
        {"head inside a 3-byte character", "ab" + euro + "cdefgh", 3, 2, "ab", 7, "gh"},
        {"head inside a 4-byte character", "a" + grin + "bcdefg", 4, 1, "a", 9, "g"},
        {"tail inside a 4-byte character", "abcdef" + grin + "g", 1, 4, "a", 9, "g"},
        {"tail inside a 2-byte character", "abcdef\xC3\xA9xy", 2, 3, "ab", 6, "xy"},
        {"nothing kept of either end", "abc" + euro + "def", 0, 0, "", 9, ""},
        {"no head, a tail", euro + euro, 0, 4, "", 3, euro},
        // Among stray continuation bytes no character starts: the cut stays where it was asked.
        {"ill-formed run", "a\x80\x80\x80\x80\x80z", 5, 1, "a\x80\x80\x80\x80", 1, "z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Utf8Cut cut = cut_utf8(row.text, row.head, row.tail);
        EXPECT_EQ(cut.head, row.want_head);
        EXPECT_EQ(cut.cut, row.want_cut);
        EXPECT_EQ(cut.tail, row.want_tail);
        EXPECT_EQ(cut.head.size() + cut.cut + cut.tail.size(), row.text.size());
        // The ill-formed row is exempt, since pieces of invalid text need not be valid.
        if (is_valid_utf8(row.text)) {
            EXPECT_TRUE(is_valid_utf8(cut.head));
            EXPECT_TRUE(is_valid_utf8(cut.tail));
        }
    }
}

// The text is 16 bytes long and mixes characters of 1 to 4 bytes, so the 17 sizes for each end
// reach every position inside every character.
TEST(CutUtf8, EveryCutOfMixedTextKeepsWholeCharactersAndAccountsForEachByte) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xE2\x82\xAC\xC3\xA9";
    for (std::size_t head = 0; head <= text.size(); ++head)
        for (std::size_t tail = 0; tail <= text.size(); ++tail) {
            const Utf8Cut cut = cut_utf8(text, head, tail);
            SCOPED_TRACE(std::to_string(head) + "+" + std::to_string(tail));
            EXPECT_TRUE(is_valid_utf8(cut.head) && is_valid_utf8(cut.tail));
            EXPECT_EQ(cut.head.size() + cut.cut + cut.tail.size(), text.size());
            // When both ends together cover the text, nothing is cut and all of it comes back in
            // the head, leaving the tail empty.
            if (head + tail >= text.size()) {
                EXPECT_EQ(cut.head, text);
                EXPECT_EQ(cut.cut, 0u);
                continue;
            }
            EXPECT_LE(cut.head.size(), head);
            EXPECT_LE(cut.tail.size(), tail);
            // A character has at most 4 bytes, so a bound that falls inside one gives up at most
            // 3.
            EXPECT_GE(cut.head.size() + 3, head) << "each end gives up at most a split character";
            EXPECT_GE(cut.tail.size() + 3, tail);
        }
}

TEST(BytesCutMarker, SaysHowManyBytesWereLeftOut) {
    EXPECT_EQ(bytes_cut_marker(1808), "… 1808 bytes cut …");
}

// The bound is in bytes and the ellipsis takes 3 of them: "longer" with a bound of 5 keeps 2
// letters.
TEST(ShortenWithEllipsis, StaysWithinTheBoundEllipsisIncluded) {
    struct Row {
        std::string text;
        std::size_t max;
        std::string want;
    };
    const Row rows[] = {
        {"short", 5, "short"},
        {"longer", 5, "lo…"},
        {"ab\xE2\x82\xAC" "cd", 6, "ab…"},  // 6 - 3 = 3 bytes would split the euro sign
        {"abcdef", 2, "…"},                  // no room but for the ellipsis
    };
    for (const Row& row : rows)
        EXPECT_EQ(shorten_with_ellipsis(row.text, row.max), row.want) << row.text;
}

TEST(ShownInMessage, EscapesAndBoundsWhatAMessageQuotes) {
    // The line break is escaped as well, so a quoted text stays on one line.
    EXPECT_EQ(shown_in_message("a\nb\x1b"), "a\\x0ab\\x1b");
    // 77 letters and the 3-byte ellipsis make up the 80 bytes.
    const std::string shown = shown_in_message(std::string(100, 'x'));
    EXPECT_EQ(shown, std::string(77, 'x') + "…");
    EXPECT_EQ(shown.size(), 80u);
}

TEST(NextCodePoint, DecodesEachCharacterAndReadsIllFormedBytesAsReplacements) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82z";
    std::vector<char32_t> decoded;
    // The loop has no step of its own: next_code_point must move at forward, even on ill-formed
    // bytes, or the loop would not end.
    for (std::size_t at = 0; at < text.size();)
        decoded.push_back(next_code_point(text, at));
    // The lone FF gives one replacement and the cut-short E2 82 gives one for both its bytes; the
    // z after them is still read as itself.
    EXPECT_EQ(decoded, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD, U'z'}));
}

}  // namespace
}  // namespace kesh_e2e
