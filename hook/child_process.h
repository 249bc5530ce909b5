// The only place in the suite that starts processes. A child gets three pipes,
// its own process group, an empty signal mask, default signal dispositions and
// no descriptor but 0, 1 and 2, whatever else the suite has open at the time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hook/unique_fd.h"

namespace kesh_e2e {

using EnvSettings = std::vector<std::pair<std::string, std::string>>;

// A process to start: built first, started by run_command.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is the program path
    EnvSettings env;                // set over the inherited environment, in order

    Command& arg(std::string value);
    // Sets a variable; a later setting of the same key replaces the earlier one.
    Command& set_env(std::string key, std::string value);
};

// The step of a run that failed.
enum class RunStep { spawn, write, read, wait };

class RunError : public std::runtime_error {
public:
    RunError(RunStep step, int error_number, const std::string& what)
        : std::runtime_error(what), step_(step), errno_(error_number) {}
    RunStep step() const noexcept { return step_; }
    int error_number() const noexcept { return errno_; }

private:
    RunStep step_;
    int errno_;
};

struct RunLimits {
    // How long the run may take, from start to the end of both outputs and the
    // exit; zero means no bound. On expiry the process group gets SIGTERM,
    // then SIGKILL after `grace`.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds grace{2'000};
    // When this descriptor becomes readable the run is stopped the same way.
    int cancel_fd = -1;
};

// Everything one finished run produced.
struct RunResult {
    int code = -1;        // exit code; -1 when the process ended without one
    int signal = 0;       // the signal that ended the process, or 0
    std::string out;      // raw bytes of standard output
    std::string err;      // raw bytes of standard error
    bool input_closed_early = false;  // the child closed stdin before taking all input
    bool exited = false;              // the process itself ended (it may leave others holding pipes)
    bool timed_out = false;           // the time limit passed and the group was killed
    bool cancelled = false;           // cancel_fd fired and the group was killed
    std::chrono::nanoseconds elapsed{0};
};

// Starts `command`, writes `input` to its standard input and closes it, drains
// standard output and standard error concurrently to their ends and reaps the
// process. A broken pipe while writing counts as the end of input. Throws
// RunError when a step fails; the process is then killed and reaped.
RunResult run_command(const Command& command, std::string_view input, const RunLimits& limits = {});

// The environment of a child: the parent's entries in their order, each key
// that `settings` names replaced in place, keys new to the parent appended.
// No key appears twice.
std::vector<std::string> build_environment(const char* const* parent, const EnvSettings& settings);

}  // namespace kesh_e2e
