/*
 * Each conversion asks the Windows API for the length first, then fills a string of exactly that
 * size.
 */
#include "base/wide_text.h"

#ifdef _WIN32
#include <windows.h>

#include <climits>
#include <stdexcept>

namespace kesh_e2e {
namespace {

// The API takes lengths as int, and a size cast to -1 would tell it to look for a terminating
// null.
int checked_length(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("text too long to convert between UTF-8 and UTF-16");
    return static_cast<int>(size);
}

}  // namespace

std::wstring widen(std::string_view utf8) {
    // The API reports a length of 0 as an error, so empty text never reaches it.
    if (utf8.empty())
        return {};
    const int in = checked_length(utf8.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, result.data(), size);
    return result;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty())
        return {};
    const int in = checked_length(utf16.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, result.data(), size, nullptr, nullptr);
    return result;
}

}  // namespace kesh_e2e
#endif
