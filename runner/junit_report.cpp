#include "runner/junit_report.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <map>

#include "base/platform.h"
#include "base/utf8.h"
#include "runner/report_file.h"

namespace kesh_e2e {
namespace {

// Rounded to milliseconds: 1,234,567,890 ns gives "1.235".
std::string seconds_text(std::chrono::nanoseconds elapsed) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", std::chrono::duration<double>(elapsed).count());
    return buffer;
}

// The time is broken down in UTC, which is what the literal Z at the end states; the clock's epoch
// gives "1970-01-01T00:00:00Z".
std::string timestamp_text(std::chrono::system_clock::time_point when) {
    const std::tm utc = utc_time(std::chrono::system_clock::to_time_t(when));
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

// XML 1.0 cannot carry the other characters even as numeric references, so xml_escape has to
// replace them with visible text.
bool allowed_in_xml(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The first line of `text`: a message attribute, which readers show as one
// line and mergers may fold, carries no line break; the element's text holds
// the whole message.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// One child element of a test case: its tag, type, the first line of its
// message and its text, which holds the whole message.
std::string element(const char* tag, std::string_view type, std::string_view message, std::string_view text) {
    return "      <" + std::string(tag) + " type=\"" + xml_escape(type) + "\" message=\"" +
           xml_escape(first_line(message)) + "\">" + xml_escape(text) + "</" + tag + ">\n";
}

// Counts elements rather than cases: a failed case that also left something behind adds one
// failure and one error.
struct Counts {
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;
};

// The children of one case's element; empty when it passed cleanly.
std::string case_children(const CaseResult& result, Counts& counts) {
    std::string children;
    switch (show_of(result)) {
    case CaseShow::ignored:
        ++counts.skipped;
        if (first_line(result.message) == result.message)
            return "      <skipped message=\"" + xml_escape(result.message) + "\"/>\n";
        return "      <skipped message=\"" + xml_escape(first_line(result.message)) + "\">" +
               xml_escape(result.message) + "</skipped>\n";
    case CaseShow::interrupted:
        ++counts.failures;
        children += element("failure", "interrupted", "interrupted", case_section(result));
        break;
    case CaseShow::failed:
        ++counts.failures;
        children += element("failure", "check failed", result.message, case_section(result));
        break;
    case CaseShow::passed:
    case CaseShow::leaked:
    case CaseShow::left_behind: break;
    }
    if (!result.leftovers.empty()) {
        ++counts.errors;
        std::string all;
        for (const std::string& leftover : result.leftovers)
            all += leftover + "\n";
        children += element("error", "left behind", result.leftovers.front(), all);
    }
    if (!result.leaked.empty()) {
        // A failure shows the runs already; a passing case shows them here.
        const std::string text = counts_as_failed(result) ? leak_note(result) + "\n" : case_section(result);
        children += "      <system-out>" + xml_escape(text) + "</system-out>\n";
    }
    return children;
}

// The errors that belong to no case, as children of the run's own test case.
std::string run_errors(const std::vector<RunFault>& faults) {
    std::string children;
    for (const RunFault& fault : faults)
        children += element("error", fault.kind, fault.message, fault.message + "\n" + fault.detail);
    return children;
}

// The <testcase> of `entry`, which `result` (null when it did not run)
// counts in `counts`; a leak it shows joins `properties`.
std::string testcase_element(const CaseEntry& entry, const CaseResult* result, Counts& counts,
                             std::string& properties) {
    const std::string classname = std::filesystem::path(entry.source_file).replace_extension().string();
    const std::string opening = "    <testcase name=\"" + xml_escape(entry.name) + "\" classname=\"" +
                                xml_escape(classname) + "\" time=\"" +
                                seconds_text(result ? result->duration : std::chrono::nanoseconds(0)) + "\"";
    std::string children;
    if (result == nullptr) {
        ++counts.skipped;
        children = "      <skipped message=\"" + xml_escape(not_run_reason) + "\"/>\n";
    } else {
        children = case_children(*result, counts);
        // Test cases carry no properties in the schema: the suite names the leak.
        if (!result->leaked.empty())
            properties += "      <property name=\"leaked\" value=\"" +
                          xml_escape(std::string(entry.name) + ": " + leak_note(*result)) + "\"/>\n";
    }
    return opening + (children.empty() ? "/>\n" : ">\n" + children + "    </testcase>\n");
}

}  // namespace

std::string xml_escape(std::string_view raw) {
    const std::string text = decode_utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    // The loop has no step of its own: next_code_point moves i past the character it reads, and
    // start keeps where that character began.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
        // Here continue goes on to the next character of the text, while break leads to the check
        // below the switch.
        switch (c) {
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\'': out += "&apos;"; continue;
            case '\r': out += "&#13;"; continue;  // a literal CR would be normalised away by parsers
            default: break;
        }
        if (allowed_in_xml(c)) {
            // Copies the bytes from start up to i, so a character of several bytes stays whole.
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
    std::map<std::string_view, const CaseResult*> by_name;
    for (const CaseResult& result : results)
        by_name[result.entry->name] = &result;

    Counts counts;
    std::string properties;
    if (!run.tool.empty())
        properties += "      <property name=\"kesh\" value=\"" + xml_escape(run.tool) + "\"/>\n";
    if (!run.jail.empty())
        properties += "      <property name=\"jail\" value=\"" + xml_escape(run.jail) + "\"/>\n";
    std::string cases;
    for (const CaseEntry* entry : selected) {
        auto found = by_name.find(entry->name);
        cases += testcase_element(*entry, found == by_name.end() ? nullptr : found->second, counts, properties);
    }
    std::size_t tests = selected.size();
    std::string strays;
    for (const std::string& stray : run.strays)
        strays += stray + "\n";
    const std::vector<RunFault> faults =
        run_faults(run.outcome, run.tally, results, run.strays, counts.failures > 0 || counts.errors > 0);
    if (!faults.empty()) {
        counts.errors += faults.size();
        ++tests;
        cases += "    <testcase name=\"" + xml_escape(run_test_name) + "\" classname=\"kesh-e2e\" time=\"" +
                 seconds_text(run.elapsed) + "\">\n" + run_errors(faults) + "    </testcase>\n";
    }
    // Processes killed once every case had ended fail nothing by default; they are named.
    if (!strays.empty())
        cases += "    <system-out>" + xml_escape(strays) + "</system-out>\n";

    const std::string file = selected.empty() ? std::string() : std::string(selected.front()->source_file);
    const std::string count_text = "tests=\"" + std::to_string(tests) + "\" failures=\"" +
                                   std::to_string(counts.failures) + "\" errors=\"" + std::to_string(counts.errors) +
                                   "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // The totals stand on the one <testsuite> alone, the skipped cases
    // among them: the schema gives <testsuites> no count of skipped cases, and
    // a reader that found totals there would take every skipped case for one
    // that passed. Readers without totals on the root add up its suites.
    xml += "<testsuites name=\"" + xml_escape(run.suite_name) + "\" time=\"" + seconds_text(run.elapsed) + "\">\n";
    xml += "  <testsuite name=\"" + xml_escape(run.suite_name) + "\" " + count_text + " skipped=\"" +
           std::to_string(counts.skipped) + "\" time=\"" + seconds_text(run.elapsed) + "\" timestamp=\"" +
           timestamp_text(run.started) + "\" file=\"" + xml_escape(file) + "\">\n";
    if (!properties.empty())
        xml += "    <properties>\n" + properties + "    </properties>\n";
    xml += cases;
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

JunitReporter::JunitReporter(std::filesystem::path path) : file_(std::move(path)) {}

void JunitReporter::run_started(const RunStarted& event) {
    selected_ = event.cases;
    started_ = event.at;
    tool_ = utf8_text(event.tool);
    if (event.jail != nullptr)
        jail_ = event.jail->line;
}

void JunitReporter::run_finished(const RunFinished& event) {
    problem_.clear();
    try {
        file_.write(junit_xml(selected_, event.results,
                              JunitRun{"kesh-e2e", started_, event.elapsed, tool_, event.outcome, event.tally,
                                       event.strays, jail_}));
    } catch (const std::exception& error) {
        problem_ = std::string("could not write the JUnit report: ") + error.what();
        if (const std::string removed = file_.remove_earlier(); !removed.empty())
            problem_ += "; " + removed;
        problem_ += "; check that the directory exists and is writable, or choose another --junit path";
    }
}

}  // namespace kesh_e2e
