/*
 * Settles which program a run starts, or a message saying why the --kesh value cannot be used. A
 * bare name goes through find_on_path, any other value is made absolute; both are tested with
 * unusable_program and returned in canonical_spelling. The default tool skips that test.
 */
#include "runner/tool_path.h"

#include <optional>
#include <string>
#include <system_error>

#include "base/platform.h"
#include "base/search_path.h"
#include "base/utf8.h"
#include "runner/program.h"
#include "runner/program_file.h"

namespace kesh_e2e {

// One spelling of the tool's path, whatever its source. On Windows forward
// slashes, as in the path the suite was built with and in the host's settings.
std::filesystem::path canonical_spelling(const std::filesystem::path& path) {
    // Works on the text alone, so the file need not exist and links stay unresolved: "/a/./b/../c"
    // becomes "/a/c".
    return std::filesystem::path(path.lexically_normal().generic_u8string());
}

// The first program called `name` in the directories of `search_path`, as a
// shell finds it.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view search_path) {
    for (std::string_view directory : path_directories(search_path)) {
        std::error_code error;
        // Made absolute so that an entry such as "." gives a result that no longer depends on the
        // current directory.
        const std::filesystem::path base = std::filesystem::absolute(utf8_path(directory), error);
        if (error)
            continue;
        // Every suffix is tried in one directory before the next, so an earlier directory wins
        // whatever the suffix.
        for (std::string_view suffix : system_facts.program_suffixes) {
            const std::filesystem::path candidate = base / utf8_path(std::string(name) + std::string(suffix));
            // An unusable candidate does not end the search; a later directory may still supply
            // the program.
            if (!unusable_program(candidate))
                return canonical_spelling(candidate);
        }
    }
    return std::nullopt;
}

std::variant<std::filesystem::path, std::string> resolve_tool(const std::string& given, std::string_view search_path) {
    // "kesh" is searched for, while "./kesh" is taken as a path.
    if (given.find_first_of(system_facts.directory_separators) == std::string::npos) {
        if (std::optional<std::filesystem::path> found = find_on_path(given, search_path))
            return *found;
        return "--kesh " + given + ": no program of that name on the PATH; give its path (./" + given +
               " for one in the current directory)";
    }
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(utf8_path(given), error);
    if (error)
        return "cannot resolve --kesh " + given + ": " + error.message();
    if (const std::optional<ProgramProblem> problem = unusable_program(path))
        return "--kesh " + given + ": " + problem->fact + "; " +
               (problem->remedy.empty() ? "" : problem->remedy + " or ") + "give the path of a kesh executable";
    return canonical_spelling(path);
}

std::variant<std::filesystem::path, std::string> chosen_tool(const std::optional<std::string>& given,
                                                             const std::filesystem::path& default_tool,
                                                             std::string_view search_path) {
    if (!given)
        return default_tool;
    return resolve_tool(*given, search_path);
}

std::filesystem::path installed_tool(const std::filesystem::path& tool, const std::filesystem::path& own_executable) {
    if (tool.is_absolute())
        return tool;
    // Relative to the executable, not the current directory: "../libexec/kesh" beside
    // "/opt/t/bin/suite" gives "/opt/t/libexec/kesh".
    return canonical_spelling(own_executable.parent_path() / tool);
}

}  // namespace kesh_e2e
