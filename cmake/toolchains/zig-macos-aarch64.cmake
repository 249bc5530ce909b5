# macOS on Apple silicon (aarch64), cross-built on Linux with Zig: see zig-macos.cmake.
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(KESH_ZIG_TARGET aarch64-macos)
include("${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake")
