/*
 * Words errno values and file types on POSIX; the overloads of message_of let one call site
 * compile with either return type of strerror_r.
 */
#include <string.h>
#include <sys/stat.h>

#include "base/error_text.h"

namespace kesh_e2e {
namespace {

// strerror_r comes in two flavours; both are thread-safe.
[[maybe_unused]] const char* message_of(int result, const char* buffer) { return result == 0 ? buffer : "Unknown error"; }
// Chosen where strerror_r returns the text itself, which may lie outside the caller's buffer, so
// the buffer is ignored.
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

}  // namespace

std::string error_text(int errnum) {
    char buffer[256] = {};
    return message_of(::strerror_r(errnum, buffer, sizeof buffer), buffer);
}

// Here the system category holds errno values.
std::string system_error_text(int value) { return os_error_text(value); }

std::string_view file_kind_name(mode_t mode) noexcept {
    // The mask drops the permission bits: 0100644 becomes 0100000, S_IFREG, and gives "a regular
    // file".
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "a file of unknown kind";
    }
}

}  // namespace kesh_e2e
