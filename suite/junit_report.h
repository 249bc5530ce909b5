// The JUnit XML report, for CI dashboards. Written beside the console report,
// never instead of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "suite/case_result.h"

namespace kesh_e2e {

struct JunitRun {
    std::string suite_name = "kesh-e2e";
    std::chrono::system_clock::time_point started;
    std::chrono::nanoseconds elapsed{0};
};

// The report for `selected` cases, of which `results` are those that ran;
// a selected case without a result was never started and shows as skipped.
std::string junit_xml(const std::vector<const CaseEntry*>& selected, const std::vector<CaseResult>& results,
                      const JunitRun& run);

// `text` as XML character data or attribute value: markup characters escaped,
// invalid UTF-8 shown as U+FFFD and characters that XML cannot carry at all
// (most control characters) shown as a visible "\xHH" or "\uHHHH".
std::string xml_escape(std::string_view text);

// Writes a report to `path` without destroying anything: a new or regular
// file is written under an unguessable temporary name beside it (created
// exclusively, never through a link) and renamed over it, so a reader never
// sees half a report; a link to a file replaces the file and keeps the link;
// a FIFO or character device (a terminal, /dev/null) is written in place; a
// directory, a block device or a dangling link is refused. Throws
// std::system_error saying what happened.
void write_report_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kesh_e2e
