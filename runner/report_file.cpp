/*
 * Chooses how to write a report by what stands at its path. write_report_file looks at the path
 * itself with lstat and then at what it leads to with stat. Regular files and free names go to
 * replace_file, which fills a temporary file and renames it; character devices and FIFOs go to
 * write_in_place, since a rename would put a plain file in their stead. Failures leave as
 * std::system_error through throw_error.
 */
#include "runner/report_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "base/eintr.h"
#include "base/unique_fd.h"

namespace kesh_e2e {
namespace {

[[noreturn]] void throw_error(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A name no one can guess ahead: ".<name>.<16 random hex digits>".
std::string temporary_name(const std::string& name) {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device random;
    std::string text = "." + name + ".";
    // Four draws of 16 bits give the 16 digits, lowest four bits first: a draw of 0xbeef appends
    // "feeb".
    for (int i = 0; i < 4; ++i) {
        const unsigned bits = random();
        for (int shift = 0; shift < 16; shift += 4)
            text += hex[(bits >> shift) & 0xF];
    }
    return text;
}

void write_whole(int fd, std::string_view content, const std::string& shown) {
    if (const int error = write_all(fd, content); error != 0)
        throw_error(error, "cannot write " + shown);
}

// Writes into what is already there: a terminal, /dev/null, a pipe or FIFO
// that someone reads. Opening does not wait for a reader of a FIFO.
void write_in_place(const std::filesystem::path& path, std::string_view content) {
    // O_NOCTTY keeps a terminal opened here from becoming the controlling terminal of the process.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENXIO)
            throw_error(errno, path.string() + " is a FIFO that nothing reads");
        throw_error(errno, "cannot open " + path.string());
    }
    // Non-blocking mode was wanted for the open alone. Left on, a write to a full pipe would fail
    // with EAGAIN instead of waiting for the reader.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    write_whole(fd.get(), content, path.string());
    // Closed by hand because close can report a write error; release gives up ownership first, so
    // the descriptor is not closed twice.
    if (close(fd.release()) != 0)
        throw_error(errno, "cannot write " + path.string());
}

// Writes a new file beside `path` and renames it over `path`, so a reader
// never sees half a report and nothing else in the directory is touched.
void replace_file(const std::filesystem::path& path, std::string_view content, const struct stat* existing) {
    // A bare file name has no parent path. The temporary file must share the target's directory,
    // as rename does not work across file systems.
    const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
    std::filesystem::path temp;
    UniqueFd fd;
    // Only a name already taken is worth another try; other errors would recur and are thrown at
    // once.
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temp = directory / temporary_name(path.filename().string());
        // O_EXCL makes the open fail on any existing name, a link included. The umask narrows mode
        // 0666 for a new report.
        fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST)
            throw_error(errno, "cannot create a temporary file in " + directory.string());
    }
    if (!fd)
        throw_error(EEXIST, "cannot create a temporary file in " + directory.string());
    try {
        // A report that replaces one keeps the permissions of the old one.
        if (existing != nullptr)
            fchmod(fd.get(), existing->st_mode & 07777);
        write_whole(fd.get(), content, temp.string());
        // The data is flushed to disk before the rename, so that a crash does not leave the final
        // name on a file whose content was never stored.
        if (fsync(fd.get()) != 0 || close(fd.release()) != 0)
            throw_error(errno, "cannot write " + temp.string());
        if (rename(temp.c_str(), path.c_str()) != 0)
            throw_error(errno, "cannot rename " + temp.string() + " to " + path.string());
    } catch (...) {
        // Until the rename succeeds the old report is untouched, so removing the temporary file
        // restores the directory as it was.
        unlink(temp.c_str());
        throw;
    }
}

}  // namespace

// A path that is missing or cannot be examined counts as no link.
bool names_a_link(const std::filesystem::path& path) noexcept {
    struct stat link {};
    return lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
}

void write_report_file(const std::filesystem::path& path, std::string_view content, bool link_allowed) {
    struct stat link {};
    // A dangling link still exists for lstat, so it does not pass for a free name here; it is
    // caught by stat below.
    if (lstat(path.c_str(), &link) != 0) {
        if (errno != ENOENT)
            throw_error(errno, "cannot look at " + path.string());
        replace_file(path, content, nullptr);
        return;
    }
    if (S_ISLNK(link.st_mode) && !link_allowed)
        throw_error(EPERM, path.string() + " became a symbolic link while the run went on, which is not followed: "
                                           "something else (a tool under test?) made it; remove it and run again");
    struct stat target {};
    if (stat(path.c_str(), &target) != 0)
        throw_error(errno, path.string() + " is a symbolic link to a file that cannot be reached; give the path of "
                                           "the report itself");
    switch (target.st_mode & S_IFMT) {
    case S_IFREG:
        if (S_ISLNK(link.st_mode)) {
            // Replace the file the link points at, and keep the link.
            char resolved[PATH_MAX];
            if (realpath(path.c_str(), resolved) == nullptr)
                throw_error(errno, "cannot resolve " + path.string());
            // With the resolved path, the temporary file is made beside the real file and the
            // rename leaves the link alone. Given the link's own path, rename would replace the
            // link.
            replace_file(resolved, content, &target);
        } else {
            replace_file(path, content, &target);
        }
        return;
    // Here path may still be a link, which the open in write_in_place follows to the device or
    // FIFO.
    case S_IFCHR:
    case S_IFIFO:
        write_in_place(path, content);
        return;
    case S_IFDIR: throw_error(EISDIR, path.string() + " is a directory; give a file path for the report");
    case S_IFBLK:
        throw_error(EPERM, path.string() + " is a block device, which a report would overwrite; give a file path");
    default: throw_error(EPERM, path.string() + " is neither a file, a FIFO nor a character device");
    }
}

}  // namespace kesh_e2e
