/*
 * Checks the JUnit report from the inside out: escaping of single strings, then whole documents
 * built from entries and results, then the write to disk. Documents are matched on exact fragments
 * and also validated by xmllint, which must be installed for these tests to pass. Results point at
 * the shared entries below, and an entry with no result stands for a case that was not run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "suite/junit_report.h"

namespace kesh_e2e {
namespace {

void noop() {}

const CaseEntry passed_entry{"alpha_passes", false, "", "cases/hook_chain.cpp", 10, 6, 10, 18, false,
                             CaseKind::integration, &noop};
const CaseEntry failed_entry{"beta_fails", false, "", "cases/hook_chain.cpp", 20, 6, 20, 16, false,
                             CaseKind::integration, &noop};
const CaseEntry unstarted_entry{"gamma_not_run", false, "", "cases/hook_chain.cpp", 30, 6, 30, 19, false,
                                CaseKind::integration, &noop};

CaseResult failed_result(std::string captured, std::string message) {
    CaseResult result;
    result.entry = &failed_entry;
    result.outcome = Outcome::failed;
    result.message = std::move(message);
    result.file = "cases/hook_chain.cpp";
    result.line = 42;
    result.column = 5;
    result.captured = std::move(captured);
    result.duration = std::chrono::milliseconds(15);
    return result;
}

// Validates with xmllint against the schema kept beside this test.
int validate(const std::string& xml) {
    // The process id keeps test programs running at the same time from overwriting each other's
    // file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("junit-test-" + std::to_string(getpid()) + ".xml");
    // The unnamed stream closes at the end of this statement, so the content is on disk before
    // xmllint opens it.
    std::ofstream(file) << xml;
    const std::string command = "xmllint --noout --schema " KESH_JUNIT_SCHEMA " " + file.string() + " 2>&1";
    // Zero means the document is valid; a missing xmllint also gives a nonzero status.
    const int status = std::system(command.c_str());
    std::filesystem::remove(file);
    return status;
}

TEST(JunitReport, EscapesMarkupAndShowsForbiddenCharactersVisibly) {
    EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    // XML parsers turn a literal carriage return into a newline, so only a character reference
    // preserves it.
    EXPECT_EQ(xml_escape("tab\tnl\ncr\r"), "tab\tnl\ncr&#13;");
    // The explicit length of 8 keeps the bytes after the embedded NUL, where a plain literal would
    // stop.
    EXPECT_EQ(xml_escape(std::string("nul\0esc\x1b", 8)), "nul\\x00esc\\x1B");
    EXPECT_EQ(xml_escape("bad \xff byte"), "bad \xEF\xBF\xBD byte");
    // This is well-formed UTF-8, but XML forbids the character, so it is spelled out rather than
    // replaced like the stray byte above.
    EXPECT_EQ(xml_escape("\xEF\xBF\xBE"), "\\uFFFE");
    EXPECT_EQ(xml_escape("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(JunitReport, AllPassingRunMatchesTheSchema) {
    CaseResult passed;
    passed.entry = &passed_entry;
    passed.duration = std::chrono::milliseconds(12);
    // The empty start time is the epoch, which makes the timestamp below predictable.
    const std::string xml = junit_xml({&passed_entry}, {passed}, JunitRun{"kesh-e2e", {}, std::chrono::milliseconds(40)});
    EXPECT_NE(xml.find("<testsuite name=\"kesh-e2e\" tests=\"1\" failures=\"0\" errors=\"0\" skipped=\"0\" "
                       "time=\"0.040\" timestamp=\"1970-01-01T00:00:00Z\" file=\"cases/hook_chain.cpp\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase name=\"alpha_passes\" classname=\"cases/hook_chain\" time=\"0.012\"/>"),
              std::string::npos);
    EXPECT_EQ(validate(xml), 0) << xml;
}

TEST(JunitReport, FailuresCarryMessageAndTranscriptEvenWithControlCharacters) {
    const std::string transcript = "$ kesh hook-check\nstdout: \x01\x02\x1b[31mred\xff\xfe\n";
    CaseResult failed = failed_result(transcript, "hook-check should always exit 0 \x07");
    // Two entries but one result: the second entry is counted in tests and reported as skipped.
    const std::string xml =
        junit_xml({&failed_entry, &unstarted_entry}, {failed}, JunitRun{"kesh-e2e", {}, std::chrono::seconds(1)});
    EXPECT_NE(xml.find("tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure type=\"check failed\" message=\"hook-check should always exit 0 \\x07\">"),
              std::string::npos)
        << xml;
    // The two invalid bytes each become their own replacement character, and the position follows
    // the transcript.
    EXPECT_NE(xml.find("\\x01\\x02\\x1B[31mred\xEF\xBF\xBD\xEF\xBF\xBD\ncases/hook_chain.cpp:42:5:\n"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<skipped message=\"not run: the run was interrupted first\"/>"), std::string::npos);
    EXPECT_EQ(validate(xml), 0) << xml;
}

TEST(JunitReport, WritesThroughATemporaryFileAndARename) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("junit-dir-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    write_report_file(dir / "report.xml", "<x/>");
    write_report_file(dir / "report.xml", "<y/>");
    std::stringstream content;
    content << std::ifstream(dir / "report.xml").rdbuf();
    EXPECT_EQ(content.str(), "<y/>");
    // A single directory entry shows that neither write left its temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    // The parent directory is not created on demand.
    EXPECT_THROW(write_report_file(dir / "missing" / "report.xml", "<x/>"), std::system_error);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kesh_e2e
