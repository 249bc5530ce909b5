// How the suite words an operating-system error, and the kind of a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <system_error>

namespace kesh_e2e {

// The system's text for an errno value, e.g. "No such file or directory".
// Thread-safe.
std::string error_text(int errnum);

// The same with the number, for texts a user may want to look up:
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// The same for an error code: OS error codes as above, others by their message.
std::string os_error_text(const std::error_code& error);

// The text for a value of std::system_category(): an errno value on POSIX,
// a Windows error code (as windows_error_text) on Windows.
std::string system_error_text(int value);

#ifndef _WIN32
// "a FIFO", "a directory", "a character device" and so on, for the file type
// bits of a stat's st_mode.
std::string_view file_kind_name(mode_t mode) noexcept;
#else
// The system's text for a Windows error code (GetLastError), with the
// number: "Access is denied. (os error 5)".
std::string windows_error_text(unsigned long code);
#endif

}  // namespace kesh_e2e
