/*
 * Words a transcript for POSIX systems, where stops act on the tool's process group and exit codes
 * stand without additions.
 */
#include "process/transcript.h"
#include "process/transcript_platform.h"

namespace kesh_e2e {

const StopWords stop_words{"its process group was stopped", "its process group was killed"};

std::string exit_code_text(int code) { return "exit code " + std::to_string(code); }

std::string command_line(const Command& command) { return shell_command_line(command.program.string(), command.args); }

}  // namespace kesh_e2e
