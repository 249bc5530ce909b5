// The file operations kesh needs, with errors turned into Failure messages
// that name the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesh {

namespace fs = std::filesystem;

// Reads standard input to its end.
std::string read_standard_input();

// Writes all of `data` to standard output, resuming after partial writes and
// interruptions. Returns nullopt once all is written, else why it could not be.
std::optional<std::string> write_standard_output(std::string_view data);

// The whole content of a file; nullopt when there is no such file. kesh
// reads only small files of its own, so anything else in their place (a
// FIFO, a device, a file of more than 16 MiB; on Windows also a directory or
// a reparse point) is an error, never a hook that blocks or fills its memory.
// On Windows the file is opened sharing read, write and delete, so that a
// reader never keeps a writer from replacing it.
std::optional<std::string> read_file(const fs::path& path);

// True when the path exists (links followed). An error asking counts as absent.
bool path_exists(const fs::path& path);

// Creates an empty sentinel file; one that exists already stays as it is.
void create_sentinel(const fs::path& path);

// Removes a sentinel file; one that does not exist counts as removed.
void remove_sentinel(const fs::path& path);

// Replaces the file's content at once: readers see the old text or the new,
// never a part. Writes a temporary file beside it, then renames it over. On
// Windows, where a reader that holds the file open can refuse the rename for
// a moment, the rename is tried again for up to two seconds.
void replace_file(const fs::path& path, std::string_view text);

#ifdef _WIN32
// Sole owner of a Windows file HANDLE, kept as void* so that this header
// needs no <windows.h>; closes it when destroyed.
class FileHandle {
public:
    explicit FileHandle(void* handle) noexcept;
    FileHandle(FileHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    FileHandle& operator=(FileHandle&&) = delete;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    void* get() const noexcept { return handle_; }
    bool is_open() const noexcept { return handle_ != nullptr; }
    // Closes now; false when the close reports an error.
    bool close() noexcept;

private:
    void* handle_;  // never INVALID_HANDLE_VALUE: the constructor takes that for "none"
};
#else
// Sole owner of an open file descriptor; closes it when destroyed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    // Closes now; false with errno set when the close reports an error, such
    // as a write that did not reach the file.
    bool close() noexcept;

private:
    int fd_;
};
#endif

// An exclusive lock on a directory, held from construction to destruction;
// it ends with the process too. On POSIX it is flock on the directory; on
// Windows, which locks no directory, LockFileEx on the file ".lock" in it.
class DirectoryLock {
public:
    explicit DirectoryLock(const fs::path& dir);
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();

private:
#ifdef _WIN32
    FileHandle lock_file_;
#else
    FileDescriptor dir_;
#endif
};

}  // namespace kesh
