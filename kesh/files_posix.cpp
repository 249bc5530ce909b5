/*
 * Does kesh's file work through POSIX calls, with one read loop and one write loop shared by the
 * standard streams and by files. A failing call leaves its cause in errno, which the callers turn
 * into message text. Descriptors sit in owning objects, so a throw closes them too.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "failure.h"

namespace kesh {

namespace {

Failure file_error(std::string_view doing, const fs::path& path, int error_number) {
    return Failure("cannot " + std::string(doing) + " " + path.string() + ": " + std::strerror(error_number) +
                   "; check the path and its permissions");
}

// Appends the rest of `fd` to `data`; false with errno set on a read error.
bool read_rest(int fd, std::string& data) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // Zero bytes means end of input; an interrupted read goes round again, and what was
            // appended before stays.
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

// Writes all of `data`, resuming after partial writes and interruptions.
// Returns false with errno set when the descriptor refuses it.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n >= 0) {
            // If 4 of 10 bytes are taken, the next round offers the other 6.
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string read_standard_input() {
    std::string data;
    if (!read_rest(STDIN_FILENO, data)) {
        throw Failure(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    return data;
}

std::optional<std::string> write_standard_output(std::string_view data) {
    if (!write_all(STDOUT_FILENO, data)) {
        return std::strerror(errno);
    }
    return std::nullopt;
}

std::optional<std::string> read_file(const fs::path& path) {
    // 16 << 20 is 16777216 bytes; a file of exactly that size is still read.
    constexpr off_t largest = off_t{16} << 20;
    // Opening a FIFO without O_NONBLOCK would wait for a writer.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open()) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw file_error("read", path, errno);
    }
    struct stat status {};
    // Asks the open descriptor, not the path, so the answer concerns the very file read below even
    // if the path is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0) {
        throw file_error("read", path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw Failure("cannot read " + path.string() + ": it is not a regular file; remove it, kesh makes it anew");
    }
    if (status.st_size > largest) {
        throw Failure("cannot read " + path.string() + ": it is larger than 16 MiB; remove it, kesh makes it anew");
    }
    std::string content;
    if (!read_rest(file.get(), content)) {
        throw file_error("read", path, errno);
    }
    return content;
}

bool path_exists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

void create_sentinel(const fs::path& path) {
    // Without O_TRUNC an existing file keeps its content. After a failed open the temporary owner
    // has nothing to close, so errno is still that of open.
    if (!FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).is_open()) {
        throw file_error("create", path, errno);
    }
}

void remove_sentinel(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw file_error("remove", path, errno);
    }
}

void replace_file(const fs::path& path, std::string_view text) {
    std::string temporary = path.string() + ".XXXXXX";
    // mkstemp fills in the X's in place, so `temporary` then holds the real name. Being beside the
    // target keeps the rename within one directory.
    FileDescriptor file(::mkstemp(temporary.data()));
    if (!file.is_open()) {
        throw file_error("create a temporary file for", path, errno);
    }
    // The order matters: mkstemp makes the file private to its owner, so the mode is widened, and
    // closing before the rename lets a late write error surface while the old file is still in
    // place.
    if (!write_all(file.get(), text) || ::fchmod(file.get(), 0644) != 0 || !file.close() ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        const int error_number = errno;
        ::unlink(temporary.c_str());
        throw file_error("write", path, error_number);
    }
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The member is cleared before the close, so the destructor never closes the same number twice,
// even when this close fails.
bool FileDescriptor::close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

DirectoryLock::DirectoryLock(const fs::path& dir) : dir_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!dir_.is_open()) {
        throw file_error("open", dir, errno);
    }
    // Waits until the current holder lets go; a signal can interrupt the wait, which then starts
    // again.
    while (::flock(dir_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw file_error("lock", dir, errno);
        }
    }
}

// Destroying `dir_` closes the descriptor, and that releases the lock.
DirectoryLock::~DirectoryLock() = default;

}  // namespace kesh
