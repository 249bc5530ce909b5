/*
 * Checks existence, then file type, then execute permission, and returns the reason for the first
 * that fails; stat follows links, so a link to an executable file passes.
 */
#include "runner/program_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kesh_e2e {

std::string unusable_program(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return "no such file (" + path.string() + ")";
    if (!S_ISREG(status.st_mode))
        return path.string() + " is not a regular file";
    if (::access(path.c_str(), X_OK) != 0)
        return path.string() + " is not executable; make it so (chmod +x) or give another";
    return {};
}

}  // namespace kesh_e2e
