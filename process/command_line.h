// The one command line a Windows process receives in place of an argument vector.
#pragma once

#include <string>
#include <vector>

namespace kesh_e2e {

// The command line that makes both CommandLineToArgvW and the Microsoft C
// runtime hand the started program `program` as argv[0] and `args` after it,
// each byte for byte (UTF-8 in, UTF-8 out; the caller widens the result).
//
// argv[0] is quoted whole and taken by those parsers up to the next quote,
// backslashes and all, so `program` may hold no quote. Every other argument
// that is empty or holds white space or a quote is quoted, with the
// backslashes before a quote and before the closing quote doubled and each
// quote escaped; no quoted region ever holds two quotes in a row, so the
// result reads the same under the C runtimes before and after 2008, which
// differ only there.
//
// Throws std::invalid_argument, naming the argument, when `program` is empty
// or holds a quote, or when any string holds a NUL or is not valid UTF-8:
// none of those could arrive unchanged.
std::string quote_windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace kesh_e2e
