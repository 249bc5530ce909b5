/*
 * Points a command's temporary and per-user directories at places derived from the case's scratch
 * home and, when the settings ask for it, limits where the command may write. The temporary path
 * is worked out from the home's name alone.
 */
#include "hook/tool_environment.h"

#include <string>

#include "base/utf8.h"
#include "check/case_context.h"

namespace kesh_e2e {

std::filesystem::path private_temporary_directory(const std::filesystem::path& home) {
    std::filesystem::path named = home;
    // A trailing slash leaves the filename empty; unstripped, the result would be
    // "/tmp/.tmpAbc123/-tmp", inside the home, instead of "/tmp/.tmpAbc123-tmp".
    if (!named.has_filename())  // "/tmp/.tmpAbc123/"
        named = named.parent_path();
    std::filesystem::path sibling = named.filename();
    sibling += "-tmp";
    return named.parent_path() / sibling;
}

void confine_tool_directories(Command& command, const std::filesystem::path& home) {
    const std::string temporary = utf8_text(private_temporary_directory(home));
    for (std::string_view key : temporary_directory_variables) command.set_env(std::string(key), temporary);
    point_system_directories(command, home);
    for (std::string_view key : per_user_variables) command.unset_env(std::string(key));
    const CaseSettings& settings = this_case().settings();
    if (settings.jail) {
        // Replaces any jail already set on the command.
        command.jail = JailRules{{home, private_temporary_directory(home)}};
        command.jail->writable.insert(command.jail->writable.end(), settings.jail_also_writable.begin(),
                                      settings.jail_also_writable.end());
    }
}

}  // namespace kesh_e2e
