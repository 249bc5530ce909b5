#include "process/command_line.h"

#include <stdexcept>
#include <string_view>

#include "base/text_cut.h"
#include "base/utf8.h"

namespace kesh_e2e {
namespace {

// Why `text` cannot reach a Windows program unchanged, or null when it can.
const char* unrepresentable(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return " holds a NUL character, which a Windows command line cannot carry; "
               "remove it or pass the data another way (standard input, a file)";
    }
    if (!is_valid_utf8(text)) {
        return " is not valid UTF-8, so it cannot reach a Windows program unchanged; "
               "pass text, or encode the bytes (hex, base64)";
    }
    return nullptr;
}

// Space and tab separate arguments; line feed and vertical tab do not, but are
// quoted too, as some other parsers split on them.
bool needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

void append_quoted(std::string& line, std::string_view arg) {
    if (!needs_quotes(arg)) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // 2n+1 backslashes and a quote read as n backslashes and a literal quote.
            line.append(2 * backslashes + 1, '\\');
        } else {
            // Backslashes not before a quote are literal.
            line.append(backslashes, '\\');
        }
        backslashes = 0;
        line += c;
    }
    // Before the closing quote, 2n backslashes read as n.
    line.append(2 * backslashes, '\\');
    line += '"';
}

}  // namespace

std::string quote_windows_command_line(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty()) {
        throw std::invalid_argument("the program path is empty; name the program to start");
    }
    if (const char* why = unrepresentable(program)) {
        throw std::invalid_argument("the program path '" + shown_in_message(program) + "'" + why);
    }
    if (program.find('"') != std::string::npos) {
        throw std::invalid_argument("the program path '" + shown_in_message(program) +
                                    "' holds a quote, which Windows cannot pass as the program name; "
                                    "start the program from a path without quotes");
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (const char* why = unrepresentable(args[i])) {
            throw std::invalid_argument("argument " + std::to_string(i + 1) + " ('" + shown_in_message(args[i]) + "')" + why);
        }
    }

    std::string line;
    line += '"';
    line += program;
    line += '"';
    for (const std::string& arg : args) {
        line += ' ';
        append_quoted(line, arg);
    }
    return line;
}

}  // namespace kesh_e2e
