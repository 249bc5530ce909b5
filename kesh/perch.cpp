#include "perch.h"

#include "failure.h"
#include "system_text.h"

namespace kesh {

fs::path tool_home() {
    if (const std::string qen_home = environment_variable("QEN_HOME"); !qen_home.empty()) {
        return path_from_utf8(qen_home);
    }
    if (const std::string home = environment_variable("HOME"); !home.empty()) {
        return path_from_utf8(home) / ".qen";
    }
#ifdef _WIN32
    // Windows names the user's home USERPROFILE; HOME, where a user set it, comes first, as everywhere.
    if (const std::string profile = environment_variable("USERPROFILE"); !profile.empty()) {
        return path_from_utf8(profile) / ".qen";
    }
    throw Failure("cannot find the tool home: none of QEN_HOME, HOME and USERPROFILE is set; set QEN_HOME to the "
                  "directory that holds the keshery");
#else
    throw Failure("cannot find the tool home: neither QEN_HOME nor HOME is set; set QEN_HOME to the directory "
                  "that holds the keshery");
#endif
}

fs::path keshery_dir(const fs::path& home) { return home / "keshery"; }

bool is_agent_name(std::string_view name) {
#ifdef _WIN32
    // Windows also parts paths at "\\" and reads "C:" as a drive and "name:stream" as a stream of a file.
    constexpr std::string_view separators("/\\:\0", 4);
#else
    constexpr std::string_view separators("/\0", 2);
#endif
    return !name.empty() && name != "." && name != ".." && name.find_first_of(separators) == std::string_view::npos;
}

fs::path perch_dir(const fs::path& home, std::string_view agent) { return keshery_dir(home) / path_from_utf8(agent); }

}  // namespace kesh
