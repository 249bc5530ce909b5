// Writing a report file on Windows: the same promises as on POSIX, in the
// terms of the Windows file system.
//
// What stands at the path is looked at without following it. A device
// (NUL, CON, a named pipe: whatever the system's own path rules put in the
// device namespace, \\.\name) is written in place. A directory, or a link
// or junction to one, is refused, and so is a read-only file. Anything else,
// a file or a link to a file, is replaced by a new file: a link itself is replaced and not followed, because a reparse point
// may lead anywhere (another volume, a share, a placeholder of a cloud file)
// and the report must land where the user pointed, beside nothing but the
// path named. This differs from POSIX, where a link to a file keeps pointing
// at the new report; a dangling link is replaced rather than refused for the
// same reason.
//
// The directory of the report is held from the start of the run by a handle
// that does not share deletion, so that it cannot be renamed or removed, and
// the path is checked to still lead to it before and after the report is
// written.
#include "runner/report_file.h"

#include <windows.h>

#include <algorithm>
#include <random>
#include <string>
#include <system_error>

#include "base/error_text.h"
#include "base/unique_handle.h"

namespace kesh_e2e {
namespace {

[[noreturn]] void throw_error(DWORD error, const std::string& what) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// A name no one can guess ahead: ".<name>.<16 random hex digits>".
std::wstring temporary_name(const std::wstring& name) {
    static constexpr wchar_t hex[] = L"0123456789abcdef";
    std::random_device random;
    std::wstring text = L"." + name + L".";
    for (int i = 0; i < 4; ++i) {
        const unsigned bits = random();
        for (int shift = 0; shift < 16; shift += 4)
            text += hex[(bits >> shift) & 0xF];
    }
    return text;
}

void write_whole(HANDLE file, std::string_view content, const std::string& shown) {
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, content.data(), chunk, &written, nullptr))
            throw_error(GetLastError(), "cannot write " + shown);
        content.remove_prefix(written);
    }
}

// True for a path the system puts in the device namespace: NUL, CON, COM1,
// \\.\pipe\name, and on older systems also "dir\nul.xml".
bool names_a_device(const std::filesystem::path& path) {
    wchar_t full[MAX_PATH];
    const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return length >= 4 && length < MAX_PATH && std::wstring_view(full, 4) == L"\\\\.\\";
}

// Writes into what is already there: the null device, a console, a pipe.
void write_in_place(const std::filesystem::path& path, std::string_view content) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY)
            throw_error(error, path.string() + " is a device or pipe that nothing serves");
        throw_error(error, "cannot open " + path.string());
    }
    write_whole(file.get(), content, path.string());
}

// Moves `temp` over `path`. A program that has the old report open without
// letting it be deleted (a virus scanner, an indexer, a viewer) or another
// move over the same name makes the move fail for a moment, so it is tried
// again, for about five seconds at most.
void move_over(const std::filesystem::path& temp, const std::filesystem::path& path) {
    for (DWORD attempt = 1;; ++attempt) {
        if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD error = GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100)
            throw_error(error, "cannot rename " + temp.string() + " to " + path.string());
        Sleep(std::min<DWORD>(attempt, 50));
    }
}

// Writes a new file beside `path` and moves it over `path`, so a reader
// never sees half a report and nothing else in the directory is touched.
void replace_file(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
    std::filesystem::path temp;
    UniqueHandle file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temp = directory / temporary_name(path.filename().wstring());
        // CREATE_NEW never opens what exists, a link included: a name taken
        // by anyone, for any reason, is skipped.
        file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            const DWORD error = GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
                throw_error(error, "cannot create a temporary file in " + directory.string());
        }
    }
    if (!file)
        throw_error(ERROR_FILE_EXISTS, "cannot create a temporary file in " + directory.string());
    try {
        write_whole(file.get(), content, temp.string());
        if (!FlushFileBuffers(file.get()))
            throw_error(GetLastError(), "cannot write " + temp.string());
        file.reset();
        move_over(temp, path);
    } catch (...) {
        file.reset();
        DeleteFileW(temp.c_str());
        throw;
    }
}

// A directory held open by a handle, with the path it was opened by.
struct HeldDirectory {
    std::filesystem::path path;
    UniqueHandle handle;
    BY_HANDLE_FILE_INFORMATION identity{};
    DWORD error = 0;  // why it could not be opened

    static UniqueHandle open_directory(const std::filesystem::path& path, DWORD share) {
        return UniqueHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    }

    bool still_at_its_path() const {
        const UniqueHandle now = open_directory(path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        BY_HANDLE_FILE_INFORMATION info{};
        return now && GetFileInformationByHandle(now.get(), &info) &&
               info.dwVolumeSerialNumber == identity.dwVolumeSerialNumber &&
               info.nFileIndexHigh == identity.nFileIndexHigh && info.nFileIndexLow == identity.nFileIndexLow;
    }

    void check_still_at_its_path() const {
        if (!still_at_its_path())
            throw directory_replaced(path);
    }
};

}  // namespace

struct ReportFile::Held {
    HeldDirectory dir;
};

ReportFile::ReportFile(std::filesystem::path path) : path_(std::move(path)), held_(std::make_unique<Held>()) {
    HeldDirectory& dir = held_->dir;
    dir.path = path_.parent_path().empty() ? std::filesystem::path(".") : path_.parent_path();
    // Without FILE_SHARE_DELETE no one can rename or remove the directory while it is held.
    dir.handle = HeldDirectory::open_directory(dir.path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!dir.handle || !GetFileInformationByHandle(dir.handle.get(), &dir.identity))
        dir.error = GetLastError();
}

ReportFile::ReportFile(ReportFile&&) noexcept = default;
ReportFile& ReportFile::operator=(ReportFile&&) noexcept = default;
ReportFile::~ReportFile() = default;

void ReportFile::write(std::string_view content) const {
    const std::filesystem::path& path = path_;
    if (names_a_device(path)) {
        write_in_place(path, content);
        return;
    }
    const HeldDirectory& dir = held_->dir;
    if (dir.error != 0)
        throw_error(dir.error, "cannot open the directory " + dir.path.string() + " when the run began");
    dir.check_still_at_its_path();
    // The attributes of the path itself: a link is not followed.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            throw_error(error, "cannot look at " + path.string());
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw_error(ERROR_ACCESS_DENIED,
                    path.string() + ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                                         ? " is a link to a directory; give a file path for the report"
                                         : " is a directory; give a file path for the report"));
    } else if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // Windows will not replace it; clearing the attribute is for its owner to decide.
        throw_error(ERROR_ACCESS_DENIED, path.string() + " is read-only; clear its read-only attribute or choose "
                                                         "another path for the report");
    }
    replace_file(path, content);
    dir.check_still_at_its_path();
}

std::string ReportFile::remove_earlier() const noexcept {
    try {
        if (names_a_device(path_) || held_->dir.error != 0 || !held_->dir.still_at_its_path())
            return {};
        const DWORD attributes = GetFileAttributesW(path_.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return {};
        // A link is removed itself, as the report would have replaced it.
        const std::string what = path_.string() + ", the report of an earlier run, so that it is not read as this "
                                                  "run's";
        if (DeleteFileW(path_.c_str()))
            return "removed " + what;
        return "could not remove " + what + " either (" + windows_error_text(GetLastError()) +
               "): remove it by hand";
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace kesh_e2e
