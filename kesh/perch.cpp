#include "perch.h"

#include <cstdlib>

#include "failure.h"

namespace kesh {

fs::path tool_home() {
    if (const char* qen_home = std::getenv("QEN_HOME"); qen_home != nullptr && *qen_home != '\0') {
        return qen_home;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return fs::path(home) / ".qen";
    }
    throw Failure("cannot find the tool home: neither QEN_HOME nor HOME is set; set QEN_HOME to the directory "
                  "that holds the keshery");
}

fs::path keshery_dir(const fs::path& home) { return home / "keshery"; }

bool is_agent_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

fs::path perch_dir(const fs::path& home, std::string_view agent) { return keshery_dir(home) / agent; }

}  // namespace kesh
