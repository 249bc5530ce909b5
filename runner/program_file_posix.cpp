/*
 * Asks stat and then access about a path and returns the first obstacle to starting it as the
 * tool.
 */
#include "runner/program_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kesh_e2e {

std::optional<ProgramProblem> unusable_program(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return ProgramProblem{"no such file (" + path.string() + ")", ""};
    // Directories often have execute permission, so access alone would let them through.
    if (!S_ISREG(status.st_mode))
        return ProgramProblem{path.string() + " is not a regular file", ""};
    if (::access(path.c_str(), X_OK) != 0)
        return ProgramProblem{path.string() + " is not executable", "make it executable (chmod +x)"};
    return std::nullopt;
}

}  // namespace kesh_e2e
