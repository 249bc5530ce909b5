// The report file on Windows: replaced whole through a temporary file beside
// it, devices written in place, directories refused, links replaced rather
// than followed, and nothing left behind.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/report_file.h"

namespace kesh_e2e {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that "\r\n" arrives unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_whole(const fs::path& path) {
    std::stringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

// A private directory for one test, removed with everything in it.
struct ReportDir {
    // The process id separates test programs running at once. Tests within one program get the
    // same path, so one object of this type may exist at a time.
    fs::path path = fs::temp_directory_path() / ("report-file-" + std::to_string(GetCurrentProcessId()));
    ReportDir() {
        // Clears what an earlier run with the same process id may have left.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ReportDir() {
        // The overload with an error code does not throw on a failed removal, which a destructor
        // must not do.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Sorted because a directory is listed in no fixed order. Subdirectories appear by name and
    // are not entered, and a forgotten temporary file would show up as an extra entry.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(path))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
};

// Turns the failure into text to search. When the write succeeds, "no error" comes back, so a test
// looking for a reason fails and prints it.
std::string error_of(const fs::path& path) {
    try {
        write_report_file(path, "<x/>");
    } catch (const std::system_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(ReportFileWindows, ReplacesAFileWholeAndLeavesNothingBesideIt) {
    ReportDir dir;
    const fs::path report = dir.path / "report.xml";
    write_report_file(report, "<first/>\n");
    write_report_file(report, "<second>\r\n</second>\n");
    EXPECT_EQ(read_whole(report), "<second>\r\n</second>\n") << "written as bytes, line breaks untouched";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"});

    // A name outside the ANSI code page survives.
    const fs::path named = dir.path / fs::path(u8"r\u00e9sum\u00e9-\u5831\u544a.xml");
    write_report_file(named, "<x/>");
    EXPECT_EQ(read_whole(named), "<x/>");
    EXPECT_TRUE(fs::is_regular_file(named));
}

TEST(ReportFileWindows, ConcurrentWritersEachUseATemporaryFileOfTheirOwn) {
    // Temporary names that repeated (a random source that is not random)
    // would make writers collide, and some of them fail.
    ReportDir dir;
    const fs::path report = dir.path / "report.xml";
    std::vector<std::thread> writers;
    // Each thread writes to its own slot, and the vector keeps its size while they run, so no lock
    // is needed.
    std::vector<std::string> errors(4);
    for (std::size_t w = 0; w < errors.size(); ++w)
        writers.emplace_back([&, w] {
            // An exception that left the thread's function would end the whole program. It is kept
            // as text for the main thread to check, and the writer stops at its first failure.
            try {
                // Four writers with ten rounds make 40 replacements of the same file.
                for (int i = 0; i < 10; ++i)
                    write_report_file(report, "<writer n=\"" + std::to_string(w) + "\"/>");
            } catch (const std::exception& error) {
                errors[w] = error.what();
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    for (const std::string& error : errors)
        EXPECT_EQ(error, "");
    // Which writer comes last is open, so just the first 11 characters, the part common to them,
    // are compared.
    EXPECT_EQ(read_whole(report).substr(0, 11), "<writer n=\"");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"});
}

TEST(ReportFileWindows, RefusesADirectoryAReadOnlyFileAndAMissingDirectoryWithAReason) {
    ReportDir dir;
    fs::create_directory(dir.path / "dir.xml");
    EXPECT_NE(error_of(dir.path / "dir.xml").find("is a directory; give a file path"), std::string::npos)
        << error_of(dir.path / "dir.xml");
    EXPECT_TRUE(fs::is_directory(dir.path / "dir.xml"));

    const fs::path locked = dir.path / "locked.xml";
    std::ofstream(locked) << "kept";
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(error_of(locked).find("is read-only; clear its read-only attribute"), std::string::npos)
        << error_of(locked);
    EXPECT_EQ(read_whole(locked), "kept");
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(locked);

    const std::string missing = error_of(dir.path / "missing" / "report.xml");
    EXPECT_NE(missing.find("cannot open the directory " + (dir.path / "missing").string()), std::string::npos)
        << missing;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"dir.xml"});
}

TEST(ReportFileWindows, TheNullDeviceIsWrittenInPlace) {
    ReportDir dir;
    for (const char* name : {"NUL", "nul", "\\\\.\\NUL"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(write_report_file(name, "<discarded/>"));
    }
    // The device name counts even behind a directory, so this must not make a file in there.
    EXPECT_NO_THROW(write_report_file(dir.path / "NUL", "<discarded/>"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << "no file named NUL, no temporary file";
}

// A symbolic link at `link` to `target`; false where links cannot be made
// (Windows without developer mode or the privilege; Wine, whose call
// reports success and makes nothing).
bool make_link(const fs::path& link, const fs::path& target, bool directory) {
    // Windows has to be told whether the link is for a directory. The target need not exist, which
    // the link to nowhere below relies on.
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
        return false;
    // These attributes describe the link itself and not its target, so the reparse bit proves that
    // a link was really made.
    const DWORD attributes = GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST(ReportFileWindows, ALinkIsReplacedNotFollowedAndALinkToADirectoryIsRefused) {
    ReportDir dir;
    const fs::path victim = dir.path / "victim.txt";
    std::ofstream(victim) << "precious";
    // The first link decides whether the test can run here. Later ones use ASSERT_TRUE, since by
    // then links are known to work.
    if (!make_link(dir.path / "report.xml", victim, false))
        GTEST_SKIP() << "symbolic links cannot be made here";
    // Writing through the link would change the victim. Replacing it leaves the victim alone and
    // turns the name into an ordinary file.
    write_report_file(dir.path / "report.xml", "<x/>");
    EXPECT_EQ(read_whole(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir.path / "report.xml"));
    EXPECT_EQ(read_whole(dir.path / "report.xml"), "<x/>");

    // A link that leads nowhere is replaced the same way.
    ASSERT_TRUE(make_link(dir.path / "dangling.xml", dir.path / "nowhere", false));
    write_report_file(dir.path / "dangling.xml", "<y/>");
    EXPECT_EQ(read_whole(dir.path / "dangling.xml"), "<y/>");

    fs::create_directory(dir.path / "sub");
    ASSERT_TRUE(make_link(dir.path / "dirlink.xml", dir.path / "sub", true));
    EXPECT_NE(error_of(dir.path / "dirlink.xml").find("is a link to a directory"), std::string::npos);
    // Nothing was written through the link, and the listing below shows that the link itself
    // stayed in place.
    EXPECT_TRUE(fs::is_empty(dir.path / "sub"));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling.xml", "dirlink.xml", "report.xml", "sub", "victim.txt"}));
}

TEST(ReportFileWindows, APlantedLinkAtAPredictableNameGoesNowhere) {
    ReportDir dir;
    const fs::path victim = dir.path / "victim";
    std::ofstream(victim) << "precious";
    // Both names could be guessed from the report's name and the process id. A temporary file
    // opened under either would write through the link into the victim.
    if (!make_link(dir.path / ("report.xml.tmp" + std::to_string(GetCurrentProcessId())), victim, false) ||
        !make_link(dir.path / ".report.xml.tmp", victim, false))
        GTEST_SKIP() << "symbolic links cannot be made here";
    write_report_file(dir.path / "report.xml", "<x/>");
    EXPECT_EQ(read_whole(victim), "precious");
    EXPECT_EQ(read_whole(dir.path / "report.xml"), "<x/>");
}

// The report's directory, held from the start, cannot be moved away; where
// the system lets it be (an older Wine), the report is not written through
// what took its place, and what an earlier run left is removed only where
// the path still leads.
TEST(ReportFileWindows, TheDirectoryHeldFromTheStartIsTheOnlyOneWritten) {
    ReportDir dir;
    fs::create_directory(dir.path / "out");
    std::ofstream(dir.path / "out" / "report.xml") << "earlier";
    const ReportFile file(dir.path / "out" / "report.xml");
    std::error_code error;
    fs::rename(dir.path / "out", dir.path / "moved", error);
    if (error) {
        file.write("<x/>");
        EXPECT_EQ(read_whole(dir.path / "out" / "report.xml"), "<x/>");
        EXPECT_NE(file.remove_earlier().find("removed "), std::string::npos);
        EXPECT_FALSE(fs::exists(dir.path / "out" / "report.xml"));
        return;
    }
    fs::create_directory(dir.path / "out");
    std::ofstream(dir.path / "out" / "report.xml") << "not ours";
    EXPECT_THROW(file.write("<x/>"), std::runtime_error);
    EXPECT_EQ(file.remove_earlier(), "");
    EXPECT_EQ(read_whole(dir.path / "out" / "report.xml"), "not ours");
}

}  // namespace
}  // namespace kesh_e2e
