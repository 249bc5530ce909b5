// Writing a report file where the user asked for it.
#pragma once

#include <filesystem>
#include <string_view>

namespace kesh_e2e {

// Writes a report to `path` without destroying anything: a new or regular
// file is written under an unguessable temporary name beside it (created
// exclusively, never through a link) and renamed over it, so a reader never
// sees half a report; a link to a file replaces the file and keeps the link;
// a FIFO or character device (a terminal, /dev/null) is written in place; a
// directory, a block device or a dangling link is refused. Throws
// std::system_error saying what happened.
void write_report_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kesh_e2e
