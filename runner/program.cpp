#include "runner/program.h"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "runner/runner.h"

namespace kesh_e2e {

int run_program(CaseTable table, const std::filesystem::path& tool, int argc, char** argv) {
    // A tool that exits without reading its input must not end the suite:
    // with SIGPIPE ignored, the write returns EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string_view program = argc > 0 ? argv[0] : "kesh-e2e";
    std::ios::sync_with_stdio(false);
    const SuiteOutcome outcome =
        run_suite(table, tool, program, args, {std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1, true});
    return exit_status(outcome);
}

}  // namespace kesh_e2e
