// Writing a report file on POSIX systems. Every file operation is relative to
// a directory descriptor opened when the run began; a link at the path that
// was there then leads to a file whose directory is held the same way, and
// that file is replaced while the link stays.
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
#include "base/error_text.h"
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
    for (int i = 0; i < 4; ++i) {
        const unsigned bits = random();
        for (int shift = 0; shift < 16; shift += 4)
            text += hex[(bits >> shift) & 0xF];
    }
    return text;
}

std::filesystem::path directory_of(const std::filesystem::path& path) {
    return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// A directory held by its descriptor, with the path it was opened by.
struct HeldDirectory {
    std::filesystem::path path;
    UniqueFd fd;
    std::string name;  // of the report in it
    struct stat identity {};
    int error = 0;  // why it could not be opened

    static HeldDirectory open_for(const std::filesystem::path& file) {
        HeldDirectory held;
        held.path = directory_of(file);
        held.name = file.filename().string();
        held.fd.reset(::open(held.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!held.fd || ::fstat(held.fd.get(), &held.identity) != 0)
            held.error = errno;
        return held;
    }

    std::string shown() const { return (path / name).string(); }

    // Whether the path still leads to the directory held.
    bool still_at_its_path() const {
        struct stat now {};
        return ::stat(path.c_str(), &now) == 0 && now.st_dev == identity.st_dev && now.st_ino == identity.st_ino;
    }

    void check_still_at_its_path() const {
        if (!still_at_its_path())
            throw directory_replaced(path);
    }
};

std::string read_link_at(int dir, const std::string& name) {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(dir, name.c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

void write_whole(int fd, std::string_view content, const std::string& shown) {
    if (const int error = write_all(fd, content); error != 0)
        throw_error(error, "cannot write " + shown);
}

// Writes into what is already there: a terminal, /dev/null, a pipe or FIFO
// that someone reads. Opening does not wait for a reader of a FIFO.
void write_in_place(const HeldDirectory& dir, int follow, std::string_view content) {
    UniqueFd fd(::openat(dir.fd.get(), dir.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | follow));
    if (!fd) {
        if (errno == ENXIO)
            throw_error(errno, dir.shown() + " is a FIFO that nothing reads");
        throw_error(errno, "cannot open " + dir.shown());
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    write_whole(fd.get(), content, dir.shown());
    if (::close(fd.release()) != 0)
        throw_error(errno, "cannot write " + dir.shown());
}

// Writes a new file beside the report and renames it over the report, so a
// reader never sees half a report and nothing else in the directory is
// touched. Should the directory have been moved meanwhile, the new report
// is taken back.
void replace_file(const HeldDirectory& dir, std::string_view content, const struct stat* existing) {
    std::string temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temp = temporary_name(dir.name);
        fd.reset(::openat(dir.fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST)
            throw_error(errno, "cannot create a temporary file in " + dir.path.string());
    }
    if (!fd)
        throw_error(EEXIST, "cannot create a temporary file in " + dir.path.string());
    const std::string shown = (dir.path / temp).string();
    try {
        // A report that replaces one keeps the permissions of the old one.
        if (existing != nullptr)
            ::fchmod(fd.get(), existing->st_mode & 07777);
        write_whole(fd.get(), content, shown);
        if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0)
            throw_error(errno, "cannot write " + shown);
        dir.check_still_at_its_path();
        if (::renameat(dir.fd.get(), temp.c_str(), dir.fd.get(), dir.name.c_str()) != 0)
            throw_error(errno, "cannot rename " + shown + " to " + dir.shown());
    } catch (...) {
        ::unlinkat(dir.fd.get(), temp.c_str(), 0);
        throw;
    }
    if (!dir.still_at_its_path()) {
        ::unlinkat(dir.fd.get(), dir.name.c_str(), 0);
        dir.check_still_at_its_path();
    }
}

// Writes what a link leads to, when the link was there at the start: the file
// it led to then (by its directory, held since then), or the FIFO or device
// it leads to.
void write_through_link(const HeldDirectory& link, const HeldDirectory* target, std::string_view content) {
    if (target != nullptr) {
        if (target->error != 0)
            throw_error(target->error, "cannot open the directory " + target->path.string() + " that " +
                                           link.shown() + " links into");
        target->check_still_at_its_path();
        struct stat file {};
        if (::fstatat(target->fd.get(), target->name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                throw_error(errno, "cannot look at " + target->shown());
            replace_file(*target, content, nullptr);
            return;
        }
        if (!S_ISREG(file.st_mode))
            throw_error(EPERM, target->shown() + ", which " + link.shown() +
                                   " links to, is no longer a file; give the path of the report itself");
        replace_file(*target, content, &file);
        return;
    }
    struct stat led_to {};
    if (::fstatat(link.fd.get(), link.name.c_str(), &led_to, 0) != 0)
        throw_error(errno, link.shown() + " is a symbolic link to a file that cannot be reached; give the path of "
                                          "the report itself");
    if (S_ISDIR(led_to.st_mode))
        throw_error(EISDIR, link.shown() + " is a link to a directory; give a file path for the report");
    if (!S_ISFIFO(led_to.st_mode) && !S_ISCHR(led_to.st_mode))
        throw_error(EPERM, link.shown() + " is a symbolic link to something that was not a file when the run "
                                          "began; give the path of the report itself");
    write_in_place(link, 0, content);
}

}  // namespace

struct ReportFile::Held {
    HeldDirectory dir;
    bool link_at_start = false;
    std::string link_text;  // what the link said then
    // The directory of the file the link led to then, when it led to one.
    std::unique_ptr<HeldDirectory> target;
};

ReportFile::ReportFile(std::filesystem::path path) : path_(std::move(path)), held_(std::make_unique<Held>()) {
    held_->dir = HeldDirectory::open_for(path_);
    if (held_->dir.error != 0)
        return;
    struct stat link {};
    if (::fstatat(held_->dir.fd.get(), held_->dir.name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode))
        return;
    held_->link_at_start = true;
    held_->link_text = read_link_at(held_->dir.fd.get(), held_->dir.name);
    struct stat led_to {};
    char resolved[PATH_MAX];
    if (::stat(path_.c_str(), &led_to) == 0 && S_ISREG(led_to.st_mode) && ::realpath(path_.c_str(), resolved))
        held_->target = std::make_unique<HeldDirectory>(HeldDirectory::open_for(resolved));
}

ReportFile::ReportFile(ReportFile&&) noexcept = default;
ReportFile& ReportFile::operator=(ReportFile&&) noexcept = default;
ReportFile::~ReportFile() = default;

void ReportFile::write(std::string_view content) const {
    const HeldDirectory& dir = held_->dir;
    if (dir.error != 0)
        throw_error(dir.error, "cannot open the directory " + dir.path.string() + " when the run began");
    if (dir.name.empty() || dir.name == "." || dir.name == "..")
        throw_error(EISDIR, path_.string() + " is a directory; give a file path for the report");
    dir.check_still_at_its_path();
    struct stat link {};
    if (::fstatat(dir.fd.get(), dir.name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            throw_error(errno, "cannot look at " + path_.string());
        replace_file(dir, content, nullptr);
        return;
    }
    if (S_ISLNK(link.st_mode)) {
        if (!held_->link_at_start)
            throw_error(EPERM, path_.string() + " became a symbolic link while the run went on, which is not "
                                                "followed: something else (a tool under test?) made it");
        if (read_link_at(dir.fd.get(), dir.name) != held_->link_text)
            throw_error(EPERM, path_.string() + " is a symbolic link that was changed while the run went on, "
                                                "which is not followed: something else (a tool under test?) "
                                                "changed it");
        write_through_link(dir, held_->target.get(), content);
        return;
    }
    switch (link.st_mode & S_IFMT) {
    case S_IFREG: replace_file(dir, content, &link); return;
    case S_IFCHR:
    case S_IFIFO: write_in_place(dir, O_NOFOLLOW, content); return;
    case S_IFDIR: throw_error(EISDIR, path_.string() + " is a directory; give a file path for the report");
    case S_IFBLK:
        throw_error(EPERM, path_.string() + " is a block device, which a report would overwrite; give a file path");
    default: throw_error(EPERM, path_.string() + " is neither a file, a FIFO nor a character device");
    }
}

std::string ReportFile::remove_earlier() const noexcept {
    try {
        const HeldDirectory& dir = held_->dir;
        if (dir.error != 0 || dir.name.empty())
            return {};
        auto removed = [](const HeldDirectory& in, const std::string& what) -> std::string {
            if (::unlinkat(in.fd.get(), in.name.c_str(), 0) == 0)
                return "removed " + what;
            return "could not remove " + what + " either (" + error_text(errno) + "): remove it by hand";
        };
        struct stat link {};
        if (::fstatat(dir.fd.get(), dir.name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0)
            return {};
        if (S_ISREG(link.st_mode))
            return removed(dir, dir.shown() + ", the report of an earlier run, so that it is not read as this run's");
        if (!S_ISLNK(link.st_mode))
            return {};
        if (!held_->link_at_start || read_link_at(dir.fd.get(), dir.name) != held_->link_text)
            return removed(dir, "the link " + dir.shown() + " that appeared while the run went on");
        const HeldDirectory* target = held_->target.get();
        struct stat file {};
        if (target == nullptr || target->error != 0 ||
            ::fstatat(target->fd.get(), target->name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(file.st_mode))
            return {};
        return removed(*target, target->shown() + ", the report of an earlier run that " + dir.shown() +
                                    " links to, so that it is not read as this run's; the link stays");
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace kesh_e2e
