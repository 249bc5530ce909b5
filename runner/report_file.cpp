/*
 * Gives both ports one shared wording for a lost directory, and callers a one-step write.
 */
#include "runner/report_file.h"

namespace kesh_e2e {

// The temporary keeps its directory held until write returns; whatever write throws reaches the
// caller.
void write_report_file(const std::filesystem::path& path, std::string_view content) {
    ReportFile(path).write(content);
}

// Only builds the error; check_still_at_its_path in each port throws it.
std::runtime_error directory_replaced(const std::filesystem::path& directory) {
    return std::runtime_error("the directory " + directory.string() +
                              " is no longer the one it was when the run began: something (a tool under test?) "
                              "moved it or replaced a directory on its way, perhaps with a link, and the report is "
                              "not written through that");
}

}  // namespace kesh_e2e
