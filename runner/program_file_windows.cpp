/*
 * Looks up a path's file status and returns the first obstacle to starting it as the tool.
 */
#include "runner/program_file.h"

#include "base/utf8.h"

namespace kesh_e2e {

// Any regular file may be started; there is no executable bit to check.
std::optional<ProgramProblem> unusable_program(const std::filesystem::path& path) {
    std::error_code error;
    // Passing `error` keeps a failed lookup from throwing; the status alone decides what follows.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
        std::filesystem::path with_exe = path;
        with_exe += ".exe";
        // For "kesh" the hint appears only if "kesh.exe" is a regular file; "kesh.old" has an
        // extension and gets the plain message.
        if (!path.has_extension() && std::filesystem::is_regular_file(with_exe, error))
            return ProgramProblem{"no such file (" + utf8_text(path) + "), but " + utf8_text(with_exe) + " exists",
                                  "give the name with its .exe"};
        return ProgramProblem{"no such file (" + utf8_text(path) + ")", ""};
    }
    if (!std::filesystem::is_regular_file(status))
        return ProgramProblem{utf8_text(path) + " is not a regular file", ""};
    return std::nullopt;
}

}  // namespace kesh_e2e
