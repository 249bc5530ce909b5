/*
 * Checks UTF-8 and UTF-16 conversion in both directions, the wording of Windows error texts, and
 * how a handle owner moves and closes what it holds. The tests share no state, so their order does
 * not matter. Non-ASCII text is spelled as escapes, which keeps the expected bytes independent of
 * the source file's encoding.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "base/unique_handle.h"
#include "base/wide_text.h"

namespace kesh_e2e {
namespace {

TEST(WideText, RoundTripsEveryPlane) {
    const std::string text = "kesh \xE2\x9C\x93 \xF0\x9D\x84\x9E caf\xC3\xA9 \x00 end";
    const std::string with_nul(text.data(), text.size());
    EXPECT_EQ(narrow(widen(with_nul)), with_nul);
    // U+1D11E lies above U+FFFF, so its four UTF-8 bytes must become two UTF-16 units, a surrogate
    // pair.
    EXPECT_EQ(widen("\xF0\x9D\x84\x9E"), std::wstring(L"\xD834\xDD1E"));
}

TEST(WideText, UnpairedSurrogatesAndBadBytesBecomeReplacementCharacters) {
    // Windows file names may hold a lone surrogate; it must still show.
    EXPECT_EQ(narrow(std::wstring(L"a\xD800z")), "a\xEF\xBF\xBDz");
    EXPECT_EQ(narrow(widen("a\xFFz")), "a\xEF\xBF\xBDz");
}

TEST(WindowsErrorText, SystemTextWithTheNumberAndNoLineBreak) {
    const std::string text = windows_error_text(ERROR_ACCESS_DENIED);
    EXPECT_NE(text.find("(os error 5)"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_GT(text.size(), std::string(" (os error 5)").size()) << text;
}

TEST(UniqueHandle, ClosesOnceAndTakesBothEmptyValues) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    {
        UniqueHandle owner(event);
        UniqueHandle moved(std::move(owner));
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.get(), event);
    }
    DWORD flags = 0;
    // GetHandleInformation fails on a handle that is no longer open, so FALSE here shows that the
    // event was closed when the scope ended.
    EXPECT_FALSE(GetHandleInformation(event, &flags)) << "the handle was not closed";
    // Windows calls report failure by either value: CreateFileW returns INVALID_HANDLE_VALUE,
    // CreateEventW null.
    EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE).valid());
    EXPECT_FALSE(UniqueHandle(nullptr).valid());
}

}  // namespace
}  // namespace kesh_e2e
