// The file operations of files.h on Windows: the wide API, with paths
// converted from UTF-8 at this edge.
#include "files.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "failure.h"
#include "system_text.h"
#include "wide_text.h"

namespace kesh {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::uint64_t largest_file = std::uint64_t{16} << 20;

// What the system says about an error code, on one line.
std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD size = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = size != 0 ? narrow(std::wstring_view(buffer, size)) : std::string();
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return (text.empty() ? "error" : text) + " (error " + std::to_string(code) + ")";
}

Failure file_error(std::string_view doing, const fs::path& path, DWORD code) {
    return Failure("cannot " + std::string(doing) + " " + path_to_utf8(path) + ": " + error_text(code) +
                   "; check the path and its permissions");
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Appends what `handle` holds to `data` up to `limit` bytes in all, and one
// byte more when there is more. False when a read fails; the end of a pipe
// whose writer has gone is the end of the data, not an error.
bool read_rest(HANDLE handle, std::string& data, std::uint64_t limit) {
    char buffer[65536];
    while (data.size() <= limit) {
        const auto wanted = static_cast<DWORD>(std::min<std::uint64_t>(sizeof buffer, limit + 1 - data.size()));
        DWORD n = 0;
        if (!ReadFile(handle, buffer, wanted, &n, nullptr)) {
            return GetLastError() == ERROR_BROKEN_PIPE;
        }
        if (n == 0) {
            return true;
        }
        data.append(buffer, n);
    }
    return true;
}

// Runs `attempt` until it succeeds, for up to two seconds while it fails
// with one of the errors that a handle another process holds open for a
// moment causes. Returns the last error, or ERROR_SUCCESS.
template <typename Attempt>
DWORD retry_while_held(Attempt attempt) {
    constexpr ULONGLONG patience_ms = 2000;
    const ULONGLONG start = GetTickCount64();
    DWORD pause_ms = 1;
    for (;;) {
        if (attempt()) {
            return ERROR_SUCCESS;
        }
        const DWORD code = GetLastError();
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || GetTickCount64() - start > patience_ms) {
            return code;
        }
        Sleep(pause_ms);
        pause_ms = std::min<DWORD>(pause_ms * 2, 50);
    }
}

// Renames the open file `file` over `target` with POSIX semantics: the name
// moves at once even while readers hold the old file open (sharing delete).
// Windows 10 from version 1709 on NTFS does this; elsewhere (older systems,
// other file systems, Wine) it fails and the caller falls back to MoveFileExW.
bool rename_over_with_posix_semantics(HANDLE file, const fs::path& target) {
    // FILE_RENAME_INFO as those systems read it, with flags in place of
    // ReplaceIfExists; the headers declare it so only for newer targets.
    struct RenameInfo {
        DWORD flags;
        HANDLE root_directory;
        DWORD name_bytes;
        WCHAR name[1];
    };
    constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
    constexpr DWORD replace_if_exists = 0x1;
    constexpr DWORD posix_semantics = 0x2;
    const std::wstring& name = target.native();
    const std::size_t size = offsetof(RenameInfo, name) + (name.size() + 1) * sizeof(WCHAR);
    std::string buffer(size, '\0');
    auto* info = reinterpret_cast<RenameInfo*>(buffer.data());
    info->flags = replace_if_exists | posix_semantics;
    info->root_directory = nullptr;
    info->name_bytes = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::copy(name.begin(), name.end(), info->name);
    return SetFileInformationByHandle(file, rename_info_ex, info, static_cast<DWORD>(size)) != 0;
}

}  // namespace

std::string read_standard_input() {
    std::string data;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) {
        return data;  // started without standard input: nothing to read
    }
    if (!read_rest(input, data, UINT64_MAX - 1)) {
        throw Failure("cannot read standard input: " + error_text(GetLastError()));
    }
    return data;
}

std::optional<std::string> write_standard_output(std::string_view data) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return "there is no standard output";
    }
    while (!data.empty()) {
        DWORD n = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
        if (!WriteFile(output, data.data(), size, &n, nullptr)) {
            return error_text(GetLastError());
        }
        data.remove_prefix(n);
    }
    return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& path) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so it is refused below
    // rather than followed; FILE_FLAG_BACKUP_SEMANTICS opens a directory, so
    // that it is refused below with a message that says so.
    const FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.is_open()) {
        const DWORD code = GetLastError();
        if (is_missing(code)) {
            return std::nullopt;
        }
        throw file_error("read", path, code);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        throw Failure("cannot read " + path_to_utf8(path) +
                      ": it is not a regular file; remove it, kesh makes it anew");
    }
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    std::string content;
    if (size <= largest_file && !read_rest(file.get(), content, largest_file)) {
        throw file_error("read", path, GetLastError());
    }
    // The size is read again: the file may have grown since it was asked.
    if (size > largest_file || content.size() > largest_file) {
        throw Failure("cannot read " + path_to_utf8(path) +
                      ": it is larger than 16 MiB; remove it, kesh makes it anew");
    }
    return content;
}

bool path_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

void create_sentinel(const fs::path& path) {
    // A sentinel that another kesh is removing stays, until its last handle
    // closes, in a state where opening it is refused; that is over at once.
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD code = retry_while_held([&] {
        handle = CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        return handle != INVALID_HANDLE_VALUE;
    });
    const FileHandle file(handle);
    if (code != ERROR_SUCCESS) {
        throw file_error("create", path, code);
    }
}

void remove_sentinel(const fs::path& path) {
    if (!DeleteFileW(path.c_str())) {
        const DWORD code = GetLastError();
        if (!is_missing(code)) {
            throw file_error("remove", path, code);
        }
    }
}

void replace_file(const fs::path& path, std::string_view text) {
    // The process id and a counter name the temporary file; CREATE_NEW makes
    // sure it is new, so one left by a process that died is never reused.
    const std::wstring prefix = path.native() + L"." + std::to_wstring(GetCurrentProcessId()) + L"-";
    std::wstring temporary;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = prefix + std::to_wstring(attempt);
        handle = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        code = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        if (code != ERROR_SUCCESS && code != ERROR_FILE_EXISTS) {
            break;
        }
    }
    FileHandle file(handle);
    if (!file.is_open()) {
        throw file_error("create a temporary file for", path, code);
    }
    bool written = true;
    for (std::string_view rest = text; written && !rest.empty();) {
        DWORD n = 0;
        written = WriteFile(file.get(), rest.data(), static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20)),
                            &n, nullptr) != 0;
        rest.remove_prefix(n);
    }
    if (!written) {
        code = GetLastError();
        file.close();
        DeleteFileW(temporary.c_str());
        throw file_error("write", path, code);
    }
    if (rename_over_with_posix_semantics(file.get(), path)) {
        if (!file.close()) {
            throw file_error("write", path, GetLastError());
        }
        return;
    }
    if (!file.close()) {
        code = GetLastError();
        DeleteFileW(temporary.c_str());
        throw file_error("write", path, code);
    }
    // Without POSIX semantics a rename is refused while any handle to the
    // file it replaces is open, and readers hold theirs only for a moment.
    code = retry_while_held([&] {
        return MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
    if (code != ERROR_SUCCESS) {
        DeleteFileW(temporary.c_str());
        throw file_error("write", path, code);
    }
}

FileHandle::FileHandle(void* handle) noexcept : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}

FileHandle::~FileHandle() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
    }
}

bool FileHandle::close() noexcept { return CloseHandle(std::exchange(handle_, nullptr)) != 0; }

DirectoryLock::DirectoryLock(const fs::path& dir)
    : lock_file_(CreateFileW((dir / ".lock").c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (!lock_file_.is_open()) {
        throw file_error("open the lock file in", dir, GetLastError());
    }
    // The whole of the file's possible range; the call waits for the lock.
    OVERLAPPED from_start{};
    if (!LockFileEx(lock_file_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from_start)) {
        throw file_error("lock", dir, GetLastError());
    }
}

DirectoryLock::~DirectoryLock() {
    // Closing the handle would release the lock too, but only when the system
    // gets round to it; the next kesh should not wait for that.
    OVERLAPPED from_start{};
    UnlockFileEx(lock_file_.get(), 0, MAXDWORD, MAXDWORD, &from_start);
}

}  // namespace kesh
