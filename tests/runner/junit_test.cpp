/*
 * Checks the JUnit XML that junit_xml builds from case entries, case results and the outcome of
 * the run, and how write_report_file puts a report on disk. The XML tests use made-up entries and
 * results, look for exact pieces of text and then pass the document to expect_valid, which has
 * xmllint check it against the schema on POSIX systems. The table in the middle pairs ways for a
 * run to end with the element and the counts that must tell of them. The file tests, built on
 * POSIX only, work in temporary directories and look at both the content and the kind of file left
 * at the path.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process/transcript.h"
#include "runner/junit_report.h"
#include "runner/report_file.h"
#include "tests/support/temporary_directory.h"

namespace kesh_e2e {
namespace {

// Gives the entries a function to point at; the tests hand junit_xml finished results, so no case
// body has to run.
void noop() {}

// The numbers give the span of the name in its source: "alpha_passes" has 12 characters, so it
// runs from column 6 to 18. The other two entries follow the same rule.
const CaseEntry passed_entry{"alpha_passes", false, "", "cases/hook_chain.cpp", 10, 6, 10, 18, false,
                             CaseKind::integration, &noop};
const CaseEntry failed_entry{"beta_fails", false, "", "cases/hook_chain.cpp", 20, 6, 20, 16, false,
                             CaseKind::integration, &noop};
const CaseEntry unstarted_entry{"gamma_not_run", false, "", "cases/hook_chain.cpp", 30, 6, 30, 19, false,
                                CaseKind::integration, &noop};

// The place of the failure, 42:5, differs on purpose from the entry's own 20:6, so a report that
// named the wrong one of the two would be caught.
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

#ifndef _WIN32
// Validates with xmllint against the schema kept beside this test.
int validate(const std::string& xml) {
    // The process id keeps test programs that run at the same time from sharing the file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("junit-test-" + std::to_string(getpid()) + ".xml");
    // The unnamed stream closes at the end of this statement, so the text is on disk before
    // xmllint opens it.
    std::ofstream(file) << xml;
    const std::string command = "xmllint --noout --schema " KESH_JUNIT_SCHEMA " " + file.string() + " 2>&1";
    // This is the raw status from system, good only for comparing with zero. It is also nonzero
    // when the shell can't find xmllint, so a missing tool fails the test instead of passing it.
    const int status = std::system(command.c_str());
    std::filesystem::remove(file);
    return status;
}
#endif

void expect_valid(const std::string& xml) {
#ifdef _WIN32
    (void)xml;
    // The skip returns from this function alone: the calling test carries on with its other checks
    // but is reported as skipped.
    GTEST_SKIP() << "the schema is checked with xmllint, which a Windows system lacks; the Linux build checks it";
#else
    EXPECT_EQ(validate(xml), 0) << xml;
#endif
}

TEST(JunitReport, EscapesMarkupAndShowsForbiddenCharactersVisibly) {
    EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    // Tab and line feed may stand as they are. A bare carriage return would be read back as a line
    // feed by an XML parser, so it is written as a character reference.
    EXPECT_EQ(xml_escape("tab\tnl\ncr\r"), "tab\tnl\ncr&#13;");
    // XML 1.0 has no way to hold these characters, not even as references, so they are spelled out
    // as text. The length 8 carries the NUL into the string.
    EXPECT_EQ(xml_escape(std::string("nul\0esc\x1b", 8)), "nul\\x00esc\\x1B");
    EXPECT_EQ(xml_escape("bad \xff byte"), "bad \xEF\xBF\xBD byte");
    // U+FFFE is well-formed UTF-8 but not a character that XML 1.0 allows, so it is spelled out
    // and not replaced as a broken byte is.
    EXPECT_EQ(xml_escape("\xEF\xBF\xBE"), "\\uFFFE");
    EXPECT_EQ(xml_escape("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST(JunitReport, AllPassingRunMatchesTheSchema) {
    CaseResult passed;
    passed.entry = &passed_entry;
    passed.duration = std::chrono::milliseconds(12);
    // The start time is left at its default, the clock's epoch, which gives the fixed 1970
    // timestamp. The suite's 40 ms are the run's own time, not the sum of its cases, which is 12
    // ms.
    const std::string xml = junit_xml({&passed_entry}, {passed}, JunitRun{"kesh-e2e", {}, std::chrono::milliseconds(40), "/opt/kesh \"x\"", {}, {}, {}});
    EXPECT_NE(xml.find("<testsuite name=\"kesh-e2e\" tests=\"1\" failures=\"0\" errors=\"0\" skipped=\"0\" "
                       "time=\"0.040\" timestamp=\"1970-01-01T00:00:00Z\" file=\"cases/hook_chain.cpp\">"),
              std::string::npos)
        << xml;
    // A passed case without captured output is a single empty element.
    EXPECT_NE(xml.find("<testcase name=\"alpha_passes\" classname=\"cases/hook_chain\" time=\"0.012\"/>"),
              std::string::npos);
    EXPECT_NE(xml.find("<property name=\"kesh\" value=\"/opt/kesh &quot;x&quot;\"/>"), std::string::npos) << xml;
    expect_valid(xml);
}

TEST(JunitReport, FailuresCarryMessageAndTranscriptEvenWithControlCharacters) {
    const std::string transcript = "$ kesh hook-check\nstdout: \x01\x02\x1b[31mred\xff\xfe\n";
    CaseResult failed = failed_result(transcript, "hook-check should always exit 0 \x07");
    const std::string xml =
        junit_xml({&failed_entry, &unstarted_entry}, {failed},
                  JunitRun{"kesh-e2e", {}, std::chrono::seconds(1), "", {SuiteEnd::failed, 0, {}}, {}, {}});
    // The case without a result counts as skipped. The suite's own failed end adds no further test
    // case, since beta_fails already accounts for it.
    EXPECT_NE(xml.find("tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure type=\"check failed\" message=\"hook-check should always exit 0 \\x07\">"),
              std::string::npos)
        << xml;
    // The captured transcript comes first and the summary with place and message after it. The
    // bytes FF and FE each become one U+FFFD, and the quotes around the name are escaped in
    // element text too.
    EXPECT_NE(xml.find("\\x01\\x02\\x1B[31mred\xEF\xBF\xBD\xEF\xBF\xBD\ncase &apos;beta_fails&apos; failed at "
                       "cases/hook_chain.cpp:42:5:\nhook-check should always exit 0 \\x07\n</failure>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<skipped message=\"not run: the run was interrupted first\"/>"), std::string::npos);
    expect_valid(xml);
}

// Whatever made a run fail, the file holds a failure or an error that says
// so, on the case it belongs to or on a test case of the run's own.
TEST(JunitReport, EveryRunThatFailedHoldsAFailureOrAnError) {
    CaseResult clean;
    clean.entry = &passed_entry;
    CaseResult leaked = clean;
    // Leaked processes were found and killed, so the case still passes; the leftovers of the next
    // result could not be killed and make an error.
    leaked.leaked = {Leftover{4242, "sleep 60", true, ""}};
    leaked.captured = "──── tool run ────\n";
    CaseResult stuck = clean;
    stuck.leftovers = {"process 4243 (sleep 60), left by kesh hook-check, could not be killed: it did not end "
                       "within 2000 ms of SIGKILL; kill it by hand"};
    Tally one_passed;
    one_passed.passed = 1;
    Tally stray_left = one_passed;
    stray_left.leftovers = 1;
    Tally stray_killed = one_passed;
    stray_killed.strays_killed = 1;
    const std::vector<std::string> stray{"process 99 (sleep 9) was still running after every case had ended; ..."};
    // The first row text to go wrong is easiest to find by name; counts is the start of the
    // testsuite element's attributes, right after its name.
    struct Row {
        const char* name;
        CaseResult result;
        SuiteOutcome outcome;
        Tally tally;
        std::vector<std::string> strays;
        std::vector<std::string> holds;
        const char* counts;
    };
    // The test count tells where the trouble was put. It stays 1 when the case itself carries the
    // error or when the trouble is merely reported, and becomes 2 when a test case for the run as
    // a whole is added. The two rows with a killed stray share tally and text and differ in the
    // suite's end alone, which decides between a note and an error.
    const std::vector<Row> rows{
        {"leak reported", leaked, {SuiteEnd::passed, 0, {}}, one_passed, {},
         {"<property name=\"leaked\" value=\"alpha_passes: left 1 process behind, killed: pid 4242 sleep 60\"/>",
          "<system-out>──── tool run ────\ncase &apos;alpha_passes&apos; passed, but left 1 process behind, killed: "
          "pid 4242 sleep 60\n</system-out>"},
         "tests=\"1\" failures=\"0\" errors=\"0\""},
        {"unkillable process of a case", stuck, {SuiteEnd::left_behind, 0, {}}, [] {
             // These are the same values as in stray_left. What sends the error to the case here,
             // and to the run there, is the leftovers text in the case's result.
             Tally t;
             t.passed = 1;
             t.leftovers = 1;
             return t;
         }(), {},
         {"<error type=\"left behind\" message=\"process 4243 (sleep 60), left by kesh hook-check, could not be "
          "killed"},
         "tests=\"1\" failures=\"0\" errors=\"1\""},
        {"unkillable stray", clean, {SuiteEnd::left_behind, 0, {}}, stray_left, stray,
         {"<testcase name=\"kesh-e2e run\" classname=\"kesh-e2e\"",
          "<error type=\"left behind\" message=\"processes still running once every case had ended could not be "
          "killed\">processes still running once every case had ended could not be killed\nprocess 99 (sleep 9)"},
         "tests=\"2\" failures=\"0\" errors=\"1\""},
        {"stray killed, reported", clean, {SuiteEnd::passed, 0, {}}, stray_killed, stray,
         {"    <system-out>process 99 (sleep 9)"}, "tests=\"1\" failures=\"0\" errors=\"0\""},
        {"stray killed under --leaks fail", clean, {SuiteEnd::failed, 0, {}}, stray_killed, stray,
         {"<error type=\"leaked\" message=\"1 process was still running after every case had ended (--leaks "
          "fail)\">"},
         "tests=\"2\" failures=\"0\" errors=\"1\""},
        {"interrupted after every case passed", clean, {SuiteEnd::interrupted, 15, {}}, one_passed, {},
         // How a signal is named is the transcript's business, and differs on Windows.
         {"<error type=\"interrupted\" message=\"the run was interrupted by " + signal_description(15) + "\">"},
         "tests=\"2\" failures=\"0\" errors=\"1\""},
        {"standard output unwritable", clean, {SuiteEnd::report_unwritable, 0, "the report could not be written"},
         one_passed, {},
         {"<error type=\"report unwritable\" message=\"the report could not be written\">"},
         "tests=\"2\" failures=\"0\" errors=\"1\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string xml = junit_xml({&passed_entry}, {row.result},
                                          JunitRun{"kesh-e2e", {}, std::chrono::seconds(1), "", row.outcome,
                                                   row.tally, row.strays});
        for (const std::string& text : row.holds)
            EXPECT_NE(xml.find(text), std::string::npos) << text << "\n" << xml;
        // Joining the counts to the element's opening ties them to the testsuite line, so equal
        // numbers elsewhere in the file can't satisfy the check.
        EXPECT_NE(xml.find(std::string("<testsuite name=\"kesh-e2e\" ") + row.counts), std::string::npos) << xml;
        expect_valid(xml);
    }
}

// Links, FIFOs, devices and modes as POSIX has them; Windows has its own
// tests in report_file_windows_test.cpp.
#ifndef _WIN32
std::string read_whole(const std::filesystem::path& path) {
    // A missing file and an empty one both give an empty string, so a test must compare with text
    // that is not empty to prove that a file was written.
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    return content.str();
}

TEST(JunitReport, ReplacesAFileThroughATemporaryFileAndKeepsItsMode) {
    const test::TemporaryDirectory dir("junit-dir");
    const auto report = dir.path() / "report.xml";
    write_report_file(report, "<x/>");
    // 0640 is not what a new file usually gets, so a replacement that took on default permissions
    // would show.
    std::filesystem::permissions(report, std::filesystem::perms(0640));
    write_report_file(report, "<y/>");
    EXPECT_EQ(read_whole(report), "<y/>");
    EXPECT_EQ(std::filesystem::status(report).permissions(), std::filesystem::perms(0640));
    // One entry in the directory means that no temporary file outlived either write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A missing parent directory is an error; it is not created on the way.
    EXPECT_THROW(write_report_file(dir.path() / "missing" / "report.xml", "<x/>"), std::system_error);
}

TEST(JunitReport, NeverDestroysWhatStandsAtThePath) {
    const test::TemporaryDirectory dir("junit-dir");
    // A link to a file: the file gets the report, the link stays a link.
    write_report_file(dir.path() / "target.xml", "old");
    // The target is relative and so counts from the link's own directory, not from the directory
    // the test runs in.
    std::filesystem::create_symlink("target.xml", dir.path() / "link.xml");
    write_report_file(dir.path() / "link.xml", "<new/>");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.xml"));
    EXPECT_EQ(read_whole(dir.path() / "target.xml"), "<new/>");

    // A character device is written in place, not replaced by a file.
    write_report_file("/dev/null", "<discarded/>");
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

    // A FIFO that nobody reads is refused at once; it stays a FIFO.
    const auto fifo = dir.path() / "fifo";
    // An ASSERT, because without the FIFO the write below would simply create a plain file and the
    // rest would mean nothing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Caught by hand because the message matters too. Opening a FIFO for writing normally waits
    // for a reader, so a writer that just opened it would hang this test.
    try {
        write_report_file(fifo, "<x/>");
        // This records a failure without throwing, so the handler below does not mistake it for
        // the expected error.
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("nothing reads"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));

    // A directory and a dangling link are refused with a reason.
    std::filesystem::create_directory(dir.path() / "dir.xml");
    EXPECT_THROW(write_report_file(dir.path() / "dir.xml", "<x/>"), std::system_error);
    // Unlike the link above, this one leads to no file. The write must neither create "nowhere"
    // nor put a report in the link's place; the list of names at the end would show the first.
    std::filesystem::create_symlink("nowhere", dir.path() / "dangling.xml");
    EXPECT_THROW(write_report_file(dir.path() / "dangling.xml", "<x/>"), std::system_error);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "dangling.xml"));

    // Nothing else was written into the directory: no temporary file stayed.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with the
    // full list of what this test made.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling.xml", "dir.xml", "fifo", "link.xml", "target.xml"}));
}

TEST(JunitReport, TheTemporaryNameCannotBeGuessed) {
    const test::TemporaryDirectory dir("junit-dir");
    // Links planted at every name an old scheme would have used go nowhere.
    const auto victim = dir.path() / "victim";
    std::ofstream(victim) << "precious";
    // The name is the report's plus ".tmp" and the process id. Had the writer opened that name and
    // followed the link, the report would have landed in victim.
    std::filesystem::create_symlink(victim, dir.path() / ("report.xml.tmp" + std::to_string(getpid())));
    write_report_file(dir.path() / "report.xml", "<x/>");
    EXPECT_EQ(read_whole(victim), "precious");
    // The write must also succeed with that name taken, not just leave the other file alone.
    EXPECT_EQ(read_whole(dir.path() / "report.xml"), "<x/>");
}
#endif

}  // namespace
}  // namespace kesh_e2e
