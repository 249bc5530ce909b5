#include "base/error_text.h"

#include <sys/stat.h>

#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "base/wide_text.h"
#endif

namespace kesh_e2e {
namespace {

// strerror_r comes in two flavours; both are thread-safe.
[[maybe_unused]] const char* message_of(int result, const char* buffer) { return result == 0 ? buffer : "Unknown error"; }
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

}  // namespace

std::string error_text(int errnum) {
    char buffer[256] = {};
#ifdef _WIN32
    return ::strerror_s(buffer, sizeof buffer, errnum) == 0 ? buffer : "Unknown error";
#else
    return message_of(::strerror_r(errnum, buffer, sizeof buffer), buffer);
#endif
}

std::string os_error_text(int errnum) {
    std::string text = error_text(errnum);
    text.append(" (os error ").append(std::to_string(errnum)).append(")");
    return text;
}

std::string os_error_text(const std::error_code& error) {
#ifdef _WIN32
    // Here the system category holds Windows error codes, not errno values.
    if (error.category() == std::system_category())
        return windows_error_text(static_cast<unsigned long>(error.value()));
#endif
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

std::string_view file_kind_name(mode_t mode) noexcept {
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
#ifdef S_IFLNK
    case S_IFLNK: return "a symbolic link";
#endif
    case S_IFIFO: return "a FIFO";
#ifdef S_IFSOCK
    case S_IFSOCK: return "a socket";
#endif
    case S_IFCHR: return "a character device";
#ifdef S_IFBLK
    case S_IFBLK: return "a block device";
#endif
    default: return "a file of unknown kind";
    }
}

#ifdef _WIN32
std::string windows_error_text(unsigned long code) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = length > 0 ? narrow(std::wstring_view(message, length)) : "Unknown error";
    if (message != nullptr)
        LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    text.append(" (os error ").append(std::to_string(code)).append(")");
    return text;
}
#endif

}  // namespace kesh_e2e
