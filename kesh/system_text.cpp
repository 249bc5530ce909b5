/*
 * Holds two sets of the same four functions, one for Windows and one for POSIX. The Windows set
 * calls the wide-character API and leaves conversion to widen and narrow. In both, an unset
 * variable looks the same as an empty one.
 */
#include "system_text.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

#include "wide_text.h"
#else
#include <cstdlib>
#endif

namespace kesh {

#ifdef _WIN32

std::string environment_variable(const char* name) {
    const std::wstring wide_name = widen(name);
    // The size asked first can grow before the second call; ask again then.
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (size == 0) {
            return {};  // unset (ERROR_ENVVAR_NOT_FOUND) or empty
        }
        // On success the size excludes the terminating null; when the buffer is too small it
        // includes it. With 256 places, a value of 255 characters returns 255 and fits, while one
        // of 256 returns 257, which the next round allocates.
        if (size < value.size()) {
            value.resize(size);
            return narrow(value);
        }
        value.resize(size);
    }
}

fs::path path_from_utf8(std::string_view text) { return fs::path(widen(text)); }

std::string path_to_utf8(const fs::path& path) { return narrow(path.native()); }

std::vector<std::string> command_arguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) {
        return args;
    }
    for (int i = 1; i < count; ++i) {
        args.push_back(narrow(wide[i]));
    }
    // The array and its strings are one block, so a single call frees both.
    LocalFree(wide);
    return args;
}

#else

std::string environment_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

fs::path path_from_utf8(std::string_view text) { return fs::path(text); }

std::string path_to_utf8(const fs::path& path) { return path.string(); }

std::vector<std::string> command_arguments(int argc, char** argv) {
    // With argc 0, argv + 1 would lie past the end of the range, hence the test.
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

#endif

}  // namespace kesh
