/*
 * Builds the whole report as one string in memory and then puts it at a path in a way that suits
 * what is already there. Cases are walked in selection order and matched by name to their results,
 * with names, messages and captured text passing through the XML escaping. Writing first looks at
 * the path: regular files and new ones go through a temporary file and a rename, while devices and
 * FIFOs are written directly. Failures in writing surface as std::system_error.
 */
#include "suite/junit_report.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <system_error>

#include "hook/unique_fd.h"
#include "hook/utf8.h"

namespace kesh_e2e {
namespace {

// Rounds to milliseconds: 1,234,567,890 ns becomes "1.235".
std::string seconds_text(std::chrono::nanoseconds elapsed) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", std::chrono::duration<double>(elapsed).count());
    return buffer;
}

std::string timestamp_text(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    // Broken down as UTC, which the trailing Z in the format promises.
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

bool allowed_in_xml(char32_t c) {
    // The gaps between the ranges leave out the other control characters below 0x20, the
    // surrogates, and U+FFFE and U+FFFF.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The lead byte alone gives the length, so the input must be valid UTF-8 or the loop could
    // read past the end. For C3 A9 the length is 2; C3 & 1F is 3, and 3 << 6 joined with 29 gives
    // E9.
    const auto b = static_cast<unsigned char>(s[i]);
    int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(length);
    return c;
}

// Captured output comes first, then the position and the message. The position is added for failed
// cases alone, since an interrupted one has none set.
std::string failure_text(const CaseResult& result) {
    std::string text = result.captured;
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    if (result.outcome == Outcome::failed)
        text += result.file + ":" + std::to_string(result.line) + ":" + std::to_string(result.column) + ":\n";
    text += result.message;
    return text;
}

}  // namespace

std::string xml_escape(std::string_view raw) {
    // Decoding first replaces invalid bytes, which gives next_code_point the valid UTF-8 it relies
    // on.
    const std::string text = decode_utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        switch (c) {
            // Each continue here moves on to the next code point of the outer loop, skipping the
            // check below.
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&apos;"; continue;
            case '\r': out += "&#13;"; continue;  // a literal CR would be normalised away by parsers
            default: break;
        }
        if (allowed_in_xml(c)) {
            // Copies the original bytes of the code point, from its start to where decoding left
            // i, so nothing is encoded again.
            out.append(text, start, i - start);
        } else {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, c < 0x100 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

std::string junit_xml(const std::vector<const CaseEntry*>& selected, const std::vector<CaseResult>& results,
                      const JunitRun& run) {
    // Results arrive in the order in which cases ended, so they are looked up by name to report
    // them in selection order. If two results share a name, the later one replaces the earlier.
    std::map<std::string_view, const CaseResult*> by_name;
    for (const CaseResult& result : results)
        by_name[result.entry->name] = &result;

    std::size_t failures = 0, errors = 0, skipped = 0;
    // The test cases are collected apart from the header, because the header's counts are known
    // only after this loop.
    std::string cases;
    for (const CaseEntry* entry : selected) {
        auto found = by_name.find(entry->name);
        const CaseResult* result = found == by_name.end() ? nullptr : found->second;
        // Drops the extension and keeps the directories: "a/b.cpp" gives "a/b".
        const std::string classname = std::filesystem::path(entry->source_file).replace_extension().string();
        cases += "    <testcase name=\"" + xml_escape(entry->name) + "\" classname=\"" + xml_escape(classname) +
                 "\" time=\"" + seconds_text(result ? result->duration : std::chrono::nanoseconds(0)) + "\"";
        if (result != nullptr && result->outcome == Outcome::passed) {
            cases += "/>\n";
            continue;
        }
        cases += ">\n";
        if (result == nullptr) {
            ++skipped;
            cases += "      <skipped message=\"not run: the run was interrupted first\"/>\n";
        } else if (result->outcome == Outcome::ignored) {
            ++skipped;
            cases += "      <skipped message=\"" + xml_escape(result->message) + "\"/>\n";
        } else if (result->outcome == Outcome::interrupted) {
            // An interrupted case counts as an error, not a failure, so dashboards can tell a
            // stopped run from a failed check.
            ++errors;
            cases += "      <error type=\"interrupted\" message=\"interrupted\">" + xml_escape(failure_text(*result)) +
                     "</error>\n";
        } else {
            ++failures;
            cases += "      <failure type=\"check failed\" message=\"" + xml_escape(result->message) + "\">" +
                     xml_escape(failure_text(*result)) + "</failure>\n";
        }
        cases += "    </testcase>\n";
    }

    // The suite names one file, that of the first selected case, and an empty one when nothing was
    // selected.
    const std::string file = selected.empty() ? std::string() : std::string(selected.front()->source_file);
    // The test count covers every selected case, including skipped ones, and both the outer and
    // inner element carry these same numbers.
    const std::string counts = "tests=\"" + std::to_string(selected.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"" + xml_escape(run.suite_name) + "\" " + counts + " time=\"" +
           seconds_text(run.elapsed) + "\">\n";
    xml += "  <testsuite name=\"" + xml_escape(run.suite_name) + "\" " + counts + " skipped=\"" +
           std::to_string(skipped) + "\" time=\"" + seconds_text(run.elapsed) + "\" timestamp=\"" +
           timestamp_text(run.started) + "\" file=\"" + xml_escape(file) + "\">\n";
    xml += cases;
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

namespace {

[[noreturn]] void throw_error(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A name no one can guess ahead: ".<name>.<16 random hex digits>".
std::string temporary_name(const std::string& name) {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device random;
    std::string text = "." + name + ".";
    // Four draws of 16 bits give four digits each, lowest first: low bits 0x1a2b add "b2a1".
    for (int i = 0; i < 4; ++i) {
        const unsigned bits = random();
        for (int shift = 0; shift < 16; shift += 4)
            text += hex[(bits >> shift) & 0xF];
    }
    return text;
}

void write_all(int fd, std::string_view content, const std::string& shown) {
    // A write may take less than it was given: if 4 of 10 bytes go out, the next call starts at
    // offset 4. An interrupted call is repeated from the same offset.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw_error(errno, "cannot write " + shown);
        done += static_cast<std::size_t>(n);
    }
}

// Writes into what is already there: a terminal, /dev/null, a pipe or FIFO
// that someone reads. Opening does not wait for a reader of a FIFO.
void write_in_place(const std::filesystem::path& path, std::string_view content) {
    // Without O_CREAT, a path that vanished since it was looked at is an error rather than a new
    // file. O_NONBLOCK makes opening a FIFO without a reader fail with ENXIO.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENXIO)
            throw_error(errno, path.string() + " is a FIFO that nothing reads");
        throw_error(errno, "cannot open " + path.string());
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    // Blocking is restored for the writing itself, as a full pipe would otherwise fail with EAGAIN
    // instead of waiting for its reader.
    if (flags >= 0)
        fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    write_all(fd.get(), content, path.string());
    // Closed by hand so that an error reported at close is not lost; release gives up ownership
    // first, so the descriptor is not closed twice.
    if (close(fd.release()) != 0)
        throw_error(errno, "cannot write " + path.string());
}

// Writes a new file beside `path` and renames it over `path`, so a reader
// never sees half a report and nothing else in the directory is touched.
void replace_file(const std::filesystem::path& path, std::string_view content, const struct stat* existing) {
    // The temporary file shares the target's directory because rename cannot cross file systems. A
    // bare file name has an empty parent, which stands for the current directory.
    const std::filesystem::path directory = path.parent_path().empty() ? "." : path.parent_path();
    std::filesystem::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temp = directory / temporary_name(path.filename().string());
        // O_EXCL refuses a name that already exists, even a link, and the loop then draws another,
        // up to 16 times. The umask still narrows mode 0666.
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
        write_all(fd.get(), content, temp.string());
        // The data is flushed before the rename, so the final name is not given to content that
        // failed to reach the disk.
        if (fsync(fd.get()) != 0 || close(fd.release()) != 0)
            throw_error(errno, "cannot write " + temp.string());
        if (rename(temp.c_str(), path.c_str()) != 0)
            throw_error(errno, "cannot rename " + temp.string() + " to " + path.string());
    } catch (...) {
        // The rename is the last step that can fail, so on an error the old report is still in
        // place and just the temporary file has to go.
        unlink(temp.c_str());
        throw;
    }
}

}  // namespace

void write_report_file(const std::filesystem::path& path, std::string_view content) {
    struct stat link {};
    // lstat sees a link itself, so a dangling link is not mistaken for a missing file and goes on
    // to fail at stat below.
    if (lstat(path.c_str(), &link) != 0) {
        if (errno != ENOENT)
            throw_error(errno, "cannot look at " + path.string());
        replace_file(path, content, nullptr);
        return;
    }
    struct stat target {};
    if (stat(path.c_str(), &target) != 0)
        throw_error(errno, path.string() + " is a symbolic link to a file that cannot be reached; give the path of "
                                           "the report itself");
    switch (target.st_mode & S_IFMT) {
    case S_IFREG:
        if (S_ISLNK(link.st_mode)) {
            // Replace the file the link points at, and keep the link.
            char resolved[PATH_MAX];
            // Resolving the link makes the temporary file land beside the real report; renaming
            // over the unresolved path would replace the link itself.
            if (realpath(path.c_str(), resolved) == nullptr)
                throw_error(errno, "cannot resolve " + path.string());
            replace_file(resolved, content, &target);
        } else {
            replace_file(path, content, &target);
        }
        return;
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
