// The runner's command line.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kesh_e2e {

enum class ColorChoice { automatic, always, never };

struct RunnerOptions {
    std::vector<std::string> filters;  // run cases whose names contain any of these
    std::vector<std::string> skips;    // and not those that contain any of these
    bool exact = false;                // filters and skips match whole names
    bool list = false;
    bool help = false;
    bool quiet = false;
    bool nocapture = false;
    std::optional<unsigned> threads;
    std::chrono::milliseconds timeout{60'000};  // per tool run; zero means none
    ColorChoice color = ColorChoice::automatic;
    std::optional<std::string> junit_path;
};

struct UsageError {
    std::string message;
};

// Parses the arguments that follow the program name.
std::variant<RunnerOptions, UsageError> parse_options(std::span<const std::string_view> args);

// The --help text.
std::string usage_text(std::string_view program);

}  // namespace kesh_e2e
