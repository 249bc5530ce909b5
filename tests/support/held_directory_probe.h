// Whether this system can say where a held directory is now, once it has
// been renamed (Wine names it by the path it was opened by).
#pragma once

#include <filesystem>

#include "fixtures/held_directory.h"
#include "fixtures/scratch_home.h"

namespace kesh_e2e::test {

inline bool held_directories_follow_renames() {
    const ScratchHome base = ScratchHome::create();
    std::filesystem::create_directory(base.path() / "probe");
    const HeldDirectory held(base.path() / "probe");
    std::filesystem::rename(base.path() / "probe", base.path() / "renamed");
    return held.is_at(held.where());
}

}  // namespace kesh_e2e::test
