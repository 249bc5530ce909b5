// Readable records of tool runs, for the captured output of a failed case: a
// kesh developer should be able to see from one record what the suite started,
// what it gave the tool and what came back.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_cut.h"
#include "process/run_command.h"

namespace kesh_e2e {

// The start and the end of a byte string that may be too long to show whole,
// each decoded lossily as UTF-8. The cuts fall between characters.
using Excerpt = TextCut<std::string>;

inline constexpr std::size_t excerpt_head_bytes = 4096;
inline constexpr std::size_t excerpt_tail_bytes = 4096;

Excerpt cut_excerpt(std::string_view bytes, std::size_t head = excerpt_head_bytes,
                    std::size_t tail = excerpt_tail_bytes);

// The excerpt as one text: head, then a line "… N bytes cut …", then tail.
std::string excerpt(std::string_view bytes, std::size_t head = excerpt_head_bytes,
                    std::size_t tail = excerpt_tail_bytes);

// `bytes` as an indented block for a report: each line behind "    | ",
// control characters made visible, the middle of a long text replaced by a
// line "    … N bytes cut …", and a note when the text does not end in a line
// break. Empty text gives an empty block.
std::string output_block(std::string_view bytes, std::size_t head = excerpt_head_bytes,
                         std::size_t tail = excerpt_tail_bytes);

// The same for a captured stream, whose middle may be missing already: the
// start of what was kept, a line saying how many bytes are not shown, the end.
std::string output_block(const CapturedOutput& output, std::size_t head = excerpt_head_bytes,
                         std::size_t tail = excerpt_tail_bytes);

// A captured stream as text for the checks: decoded lossily as UTF-8; where
// its middle was not kept, a line "… N bytes cut …" stands in its place, so
// no check can find a text that spans the gap.
std::string captured_text(CapturedOutput output);

// One line per process a run left behind: its pid, what it ran and what
// became of it.
std::string describe_leftovers(const std::vector<Leftover>& leftovers);

// "SIGKILL (9)"; an unknown number (any on Windows) gives "signal 99".
std::string signal_description(int signal);

// How a run that exited while something it started held its outputs is
// told, before the time limit, in the transcript and in a failure alike.
inline constexpr std::string_view held_outputs_words =
    "something it started kept its standard output or standard error open past the time limit of ";

// "60s" for whole seconds, else "1500ms"; "no limit" for zero.
std::string describe_duration(std::chrono::milliseconds duration);

// The program and its arguments as one line, each quoted for a POSIX shell
// where it needs to be; on Windows the command line that the program gets.
std::string command_line(const Command& command);

// The record of one run: the command line, the variables it set, the input,
// how it ended (exit code, signal, time limit, interruption, or the error that
// stopped it) and both outputs, each cut to a readable size. Pass the result
// of a finished run, or the error of a failed one (result null).
std::string transcript(const Command& command, std::string_view input, const RunLimits& limits,
                       const RunResult* result, const RunError* error = nullptr);

}  // namespace kesh_e2e
