#include "base/platform.h"
#include "base/utf8.h"
#include "base/wide_text.h"

#include <windows.h>

#include <array>

namespace kesh_e2e {
namespace {

// A program named without its extension is found by the name the system gives it.
constexpr std::array<std::string_view, 2> program_suffixes{"", ".exe"};

}  // namespace

const SystemFacts system_facts{';', "/\\:", program_suffixes, 1024};

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::tm utc_time(std::time_t when) noexcept {
    std::tm utc{};
    ::gmtime_s(&utc, &when);
    return utc;
}

std::string utf8_text(const std::filesystem::path& path) { return narrow(path.native()); }

std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(widen(text)); }

}  // namespace kesh_e2e
