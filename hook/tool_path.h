// The kesh executable under test.
#pragma once

#include <filesystem>

namespace kesh_e2e {

// The tool's path, a fresh value on every call: the program under test of
// the case running on this thread (see CaseSettings), which the suite
// program was built with or was told on its command line.
std::filesystem::path tool_exe_path();

}  // namespace kesh_e2e
