// What a run's record says differently on each system: how a run is stopped,
// how an exit code reads and the command line a program receives
// (transcript_posix.cpp, transcript_windows.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kesh_e2e {

// How the suite stops a run, in the words of every report of it: the
// transcript and the failure's headline (run_story.cpp).
struct StopWords {
    std::string_view stopped;  // a transcript's, after a time limit or an interruption
    std::string_view killed;   // a headline's after a time limit; a transcript's after outputs held open too long
};
extern const StopWords stop_words;

// "exit code 3", with what the system adds to read it.
std::string exit_code_text(int code);

// `text` quoted for a POSIX shell where it needs to be.
std::string shell_quote(std::string_view text);

// The program and its arguments as a POSIX shell line.
std::string shell_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace kesh_e2e
