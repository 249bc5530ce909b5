// The small facts in which the systems the suite runs on differ, each
// answered once per system (platform_posix.cpp, platform_windows.cpp), so
// that no other code asks which system it is on.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

namespace kesh_e2e {

struct SystemFacts {
    // What separates the directories of a PATH: ':', or ';' on Windows.
    char path_list_separator;
    // The characters that mark a command name as a path rather than a name
    // to look for on the PATH: "/", or "/\\:" on Windows.
    std::string_view directory_separators;
    // What is tried after a program's name when it is looked for: "" alone,
    // or on Windows "" and then ".exe", the name the system gives a program.
    std::span<const std::string_view> program_suffixes;
    // How many units of the peak memory the system reports for a finished
    // child make a KiB: getrusage's ru_maxrss counts KiB on most systems,
    // bytes on macOS; a Windows job counts bytes.
    long peak_memory_units_per_kib;
};

extern const SystemFacts system_facts;

// The id of the calling process.
std::uint32_t current_process_id() noexcept;

// `when` in UTC, broken down; thread-safe.
std::tm utc_time(std::time_t when) noexcept;

}  // namespace kesh_e2e
