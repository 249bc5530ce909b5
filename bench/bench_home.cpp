/*
 * Lays out the host's files of a home through the fixture helpers, and turns a failed removal into
 * an exception.
 */
#include "bench/bench_home.h"

#include <stdexcept>

#include "fixtures/files.h"
#include "fixtures/home_layout.h"
#include "fixtures/scratch_home.h"
#include "hook/tool_path.h"

namespace kesh_e2e::bench {

void lay_out_home(const std::filesystem::path& home) {
    const std::filesystem::path claude = home / ".claude";
    std::filesystem::create_directories(claude);
    write_file(claude / "settings.json", host_settings_text(tool_exe_path().string()));
    write_file(claude / "LIVE_AGENT_IDS.json", live_agent_ids_text);
}

void remove_if_present(const std::filesystem::path& path) {
    // remove_tree reports failure only by its result; throwing stops a caller from laying out a
    // home over leftovers.
    if (!remove_tree(path)) throw std::runtime_error("cannot remove " + path.string());
}

}  // namespace kesh_e2e::bench
