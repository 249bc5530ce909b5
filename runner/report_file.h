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
// directory, a block device or a dangling link is refused. With
// `link_allowed` false (nothing stood at the path as a link when the run
// began), a link found there is refused too: a tool made it meanwhile, to
// make the report overwrite something of its choosing. Throws
// std::system_error saying what happened.
void write_report_file(const std::filesystem::path& path, std::string_view content, bool link_allowed = true);

// Whether `path` itself is a symbolic link (a reparse point on Windows) now.
bool names_a_link(const std::filesystem::path& path) noexcept;

}  // namespace kesh_e2e
