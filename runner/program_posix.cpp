#include "runner/program.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/search_path.h"
#include "runner/runner.h"

namespace kesh_e2e {
std::filesystem::path executable_from_argv0(std::string_view argv0, std::string_view search_path) {
    std::vector<std::string> candidates;
    if (argv0.find('/') != std::string_view::npos) {
        candidates.emplace_back(argv0);
    } else {
        for (std::string_view directory : path_directories(search_path))
            candidates.push_back(std::string(directory) + "/" + std::string(argv0));
    }
    for (const std::string& candidate : candidates) {
        char resolved[PATH_MAX];
        if (::access(candidate.c_str(), X_OK) == 0 && ::realpath(candidate.c_str(), resolved) != nullptr)
            return resolved;
    }
    return {};
}

namespace {

// The file this program was started from, links resolved: /proc/self/exe
// where the system has it (and has /proc mounted), else from argv[0].
std::filesystem::path own_executable(std::string_view argv0, std::string_view search_path) {
    std::string link(PATH_MAX, '\0');
    if (const ssize_t length = ::readlink("/proc/self/exe", link.data(), link.size());
        length > 0 && static_cast<std::size_t>(length) < link.size())
        return link.substr(0, static_cast<std::size_t>(length));
    return executable_from_argv0(argv0, search_path);
}

}  // namespace

int run_program(CaseTable table, const std::filesystem::path& tool, int argc, char** argv, CaseTable stress,
                void (*before_cases)(std::ostream& notes), std::vector<std::filesystem::path> jail_also_writable) {
    // A tool that exits without reading its input must not end the suite:
    // with SIGPIPE ignored, the write returns EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string_view program = argc > 0 ? argv[0] : "kesh-e2e";
    const char* path_variable = std::getenv("PATH");
    const std::string search_path = path_variable != nullptr ? path_variable : "";
    std::ios::sync_with_stdio(false);
    RunnerIo io{std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1, true, search_path, before_cases,
                std::move(jail_also_writable)};
    const SuiteOutcome outcome =
        run_suite(table, installed_tool(tool, own_executable(program, search_path)), program, args, io, stress);
    return exit_status(outcome);
}

}  // namespace kesh_e2e
