/*
 * Words errno values through the C runtime and Windows codes through FormatMessageW, whose UTF-16
 * text is narrowed, trimmed and given its number.
 */
#include <windows.h>

#include <cstring>

#include "base/error_text.h"
#include "base/wide_text.h"

namespace kesh_e2e {

std::string error_text(int errnum) {
    char buffer[256] = {};
    return ::strerror_s(buffer, sizeof buffer, errnum) == 0 ? buffer : "Unknown error";
}

// Here the system category holds Windows error codes, not errno values.
std::string system_error_text(int value) { return windows_error_text(static_cast<unsigned long>(value)); }

std::string windows_error_text(unsigned long code) {
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in `message`, hence the
    // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are,
    // since no arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = length > 0 ? narrow(std::wstring_view(message, length)) : "Unknown error";
    if (message != nullptr)
        LocalFree(message);
    // System messages usually end in a line break: "Access is denied.\r\n" must lose it before the
    // number follows on the same line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    text.append(" (os error ").append(std::to_string(code)).append(")");
    return text;
}

}  // namespace kesh_e2e
