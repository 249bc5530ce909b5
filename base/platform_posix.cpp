#include "base/platform.h"
#include "base/utf8.h"

#include <unistd.h>

#include <array>

namespace kesh_e2e {
namespace {

constexpr std::array<std::string_view, 1> program_suffixes{""};

// The units of ru_maxrss in a KiB: 1024 on macOS, which counts bytes; 1
// elsewhere (cmake/Platform.cmake).
constexpr long maxrss_units_per_kib = KESH_MAXRSS_PER_KIB;

}  // namespace

const SystemFacts system_facts{':', "/", program_suffixes, maxrss_units_per_kib};

std::uint32_t current_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::tm utc_time(std::time_t when) noexcept {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    return utc;
}

std::string utf8_text(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(text); }

}  // namespace kesh_e2e
