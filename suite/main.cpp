// The suite's program entry: hands the command line and the case table to the runner.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "suite/case_table.h"
#include "suite/runner.h"

int main(int argc, char** argv) {
    // A tool that exits without reading its input must not end the suite:
    // with SIGPIPE ignored, the write returns EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string_view program = argc > 0 ? argv[0] : "kesh-e2e";
    std::ios::sync_with_stdio(false);
    return kesh_e2e::run_suite(kesh_e2e::hook_chain_cases, program, args,
                               {std::cout, std::cerr, isatty(STDOUT_FILENO) == 1, true});
}
