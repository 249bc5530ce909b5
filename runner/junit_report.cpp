#include "runner/junit_report.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <map>

#include "base/utf8.h"
#include "runner/report_file.h"

namespace kesh_e2e {
namespace {

std::string seconds_text(std::chrono::nanoseconds elapsed) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", std::chrono::duration<double>(elapsed).count());
    return buffer;
}

std::string timestamp_text(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

bool allowed_in_xml(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(length);
    return c;
}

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
    const std::string text = decode_utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = next_code_point(text, i);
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

    std::size_t failures = 0, errors = 0, skipped = 0;
    std::string cases;
    for (const CaseEntry* entry : selected) {
        auto found = by_name.find(entry->name);
        const CaseResult* result = found == by_name.end() ? nullptr : found->second;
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

    const std::string file = selected.empty() ? std::string() : std::string(selected.front()->source_file);
    const std::string counts = "tests=\"" + std::to_string(selected.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"" + xml_escape(run.suite_name) + "\" " + counts + " time=\"" +
           seconds_text(run.elapsed) + "\">\n";
    xml += "  <testsuite name=\"" + xml_escape(run.suite_name) + "\" " + counts + " skipped=\"" +
           std::to_string(skipped) + "\" time=\"" + seconds_text(run.elapsed) + "\" timestamp=\"" +
           timestamp_text(run.started) + "\" file=\"" + xml_escape(file) + "\">\n";
    if (!run.tool.empty())
        xml += "    <properties>\n      <property name=\"kesh\" value=\"" + xml_escape(run.tool) + "\"/>\n    </properties>\n";
    xml += cases;
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

void JunitReporter::run_started(const RunStarted& event) {
    selected_ = event.cases;
    started_ = event.at;
    tool_ = utf8_text(event.tool);
}

void JunitReporter::run_finished(const RunFinished& event) {
    try {
        write_report_file(path_, junit_xml(selected_, event.results, JunitRun{"kesh-e2e", started_, event.elapsed, tool_}));
    } catch (const std::exception& error) {
        problem_ = std::string("could not write the JUnit report: ") + error.what() +
                   "; check that the directory exists and is writable, or choose another --junit path";
    }
}

}  // namespace kesh_e2e
