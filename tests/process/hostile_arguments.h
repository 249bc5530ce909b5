// Arguments that a careless Windows command line loses or splits, shared by
// the quoting tests on every system and the Windows round trip.
#pragma once

#include <string>
#include <vector>

namespace kesh_e2e::test {

inline const std::vector<std::string>& hostile_arguments() {
    static const std::vector<std::string> arguments = {
        "",
        "plain",
        " ",
        "\t",
        "a b",
        "a\tb",
        " leading and trailing ",
        "\"",
        "\"\"",
        "\"\"\"",
        "a\"b",
        "\"quoted words\"",
        "\\",
        "\\\\",
        "a\\",
        "a b\\",
        "a b\\\\",
        "a b\\\\\\",
        "\\\"",
        "\\\\\"",
        "a\\\\\"b",
        "\\\\\\\"\\\\",
        "\\\"\\\"",
        "C:\\Program Files\\dir\\",
        "\\\\server\\share\\",
        "line\nbreak",
        "\v",
        "%PATH% ^& | < > !",
        "-",
        "--",
        "/?",
        "Grüße aus Köln",
        "日本語 テキスト\\",
        "\"😀\" \\\"",
        "ünquoted",
    };
    return arguments;
}

}  // namespace kesh_e2e::test
