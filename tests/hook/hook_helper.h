// The tool of every hook test: on POSIX the process tests' helper program,
// on Windows hook_helper_windows.cpp, which answers the same sessions.
#pragma once

#ifdef _WIN32
#include <filesystem>
#include <initializer_list>
#include <string>

#include "process/command.h"

namespace kesh_e2e::test {

inline std::filesystem::path helper() { return KESH_HOOK_HELPER; }

inline Command helper_command(std::initializer_list<std::string> args) {
    Command command;
    command.program = helper();
    for (const auto& a : args)
        command.arg(a);
    return command;
}

}  // namespace kesh_e2e::test
#else
#include "tests/process/test_support.h"
#endif
