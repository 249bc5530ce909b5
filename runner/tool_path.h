// Which kesh a run checks: the one --kesh names, found as a shell finds it,
// or the one the suite was built or installed with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kesh_e2e {

// The one spelling of a tool's path, and the search of the PATH that hands
// it back (their contracts are in tool_path.cpp).
std::filesystem::path canonical_spelling(const std::filesystem::path& path);
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view search_path);

// The tool that --kesh names, once, before any case starts: a name without a
// directory is looked for on `search_path` (the PATH), any other path is taken
// from the current directory; or why it cannot be checked.
std::variant<std::filesystem::path, std::string> resolve_tool(const std::string& given, std::string_view search_path);

// The tool a run checks: `given` (the --kesh value) resolved, or `default_tool`
// when none is given. The kesh the suite was built or installed with is
// started as it is: where it is gone, each case fails at its first start of it.
std::variant<std::filesystem::path, std::string> chosen_tool(const std::optional<std::string>& given,
                                                             const std::filesystem::path& default_tool,
                                                             std::string_view search_path);

}  // namespace kesh_e2e
