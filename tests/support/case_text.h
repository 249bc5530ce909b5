// Small pieces that many test programs share: looking into texts, catching
// the failure a case ends with, and the variables that point a tool at a
// scratch home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "check/check.h"

namespace kesh_e2e::test {

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The failure that `body` ends the case with; nullopt when it ends normally.
template <class Body>
std::optional<CaseFailure> failure_of(Body&& body) {
    try {
        body();
    } catch (const CaseFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

// "HOME=<home>\nUSERPROFILE=<home>\nQEN_HOME=<home>/.qen\n", as a tool that
// lists its environment shows the three variables that point it at `home`
// (on Windows QEN_HOME is joined with a backslash, as the system's paths are).
inline std::string home_variables(std::string_view home) {
    const std::string h(home);
    return "HOME=" + h + "\nUSERPROFILE=" + h + "\nQEN_HOME=" + (std::filesystem::path(h) / ".qen").string() + "\n";
}

}  // namespace kesh_e2e::test
