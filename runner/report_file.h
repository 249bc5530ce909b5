// Writing a report file where the user asked for it.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kesh_e2e {

// The place of one report file, taken hold of when the run begins: a handle
// on the directory the path names a file in, so that no directory on the way
// can be swapped (for a link, or for another directory) before the report is
// written. What stands at the path itself is looked at then too: a link there
// may be followed when the report is written; one that appears later is
// refused. Move-only; holds the directory until destroyed.
//
// The report is written without destroying anything: a new or regular file
// is written under an unguessable temporary name beside it (created
// exclusively, never through a link) and renamed over it, so a reader never
// sees half a report; a FIFO or character device (a terminal, /dev/null) is
// written in place; a directory, a block device or a dangling link is
// refused. How a link at the path is treated differs by system (see each
// port).
class ReportFile {
public:
    // Never fails: a directory that cannot be held is said when writing.
    explicit ReportFile(std::filesystem::path path);
    ReportFile(ReportFile&&) noexcept;
    ReportFile& operator=(ReportFile&&) noexcept;
    ~ReportFile();

    const std::filesystem::path& path() const { return path_; }

    // Writes the whole report, through the directory held since the start;
    // refused once the path no longer leads to that directory. Throws
    // std::runtime_error (std::system_error where the system refused) saying
    // what happened.
    void write(std::string_view content) const;

    // For a report that could not be written: removes the file that an
    // earlier run left at the path (or that a link there since the start
    // leads to; the link stays), and a link that appeared at the path during
    // the run, so that no reader takes them for this run's report. Returns
    // one clause saying what was removed, or could not be; empty when
    // nothing stood there.
    std::string remove_earlier() const noexcept;

private:
    struct Held;  // what each system holds
    std::filesystem::path path_;
    std::unique_ptr<Held> held_;
};

// Holds the place of `path` and writes `content` there at once.
void write_report_file(const std::filesystem::path& path, std::string_view content);

// For the ports: the error once `directory` no longer leads to the directory
// held since the start.
std::runtime_error directory_replaced(const std::filesystem::path& directory);

}  // namespace kesh_e2e
