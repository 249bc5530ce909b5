// The kesh executable under test, fixed when the suite is built.
#pragma once

#include <filesystem>

namespace kesh_e2e {

// The tool's absolute path, a fresh value on every call. Each suite program
// defines it in a generated source file (see cmake/KeshSuite.cmake).
std::filesystem::path tool_exe_path();

}  // namespace kesh_e2e
