#include <cstdio>
#include <stdexcept>

#include "base/wide_text.h"
#include "process/command_line.h"
#include "process/transcript.h"
#include "process/transcript_platform.h"

namespace kesh_e2e {

// The tool's job is terminated, with every process in it, whatever the reason.
const StopWords stop_words{"its job was terminated", "its job was terminated"};

// A code beyond 16 bits, which is most often an NTSTATUS such as an access
// violation, also in hex: "exit code 3221225477 (0xC0000005)".
std::string exit_code_text(int code) {
    const auto bits = static_cast<unsigned long>(static_cast<unsigned int>(code));
    std::string text = "exit code " + std::to_string(bits);
    if (bits > 0xFFFF) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08lX", bits);
        text += std::string(" (") + hex + ")";
    }
    return text;
}

// The line the program receives, as run_command makes it; one that cannot be
// made (the run then fails) is shown in the POSIX form.
std::string command_line(const Command& command) {
    const std::string program = narrow(command.program.wstring());
    try {
        return quote_windows_command_line(program, command.args);
    } catch (const std::invalid_argument&) {
    }
    return shell_command_line(program, command.args);
}

}  // namespace kesh_e2e
