# Cross-building macOS programs on x86-64 Linux with Zig's Clang, which
# carries the LLVM C++ library and macOS's C headers with libSystem stubs: no
# Apple SDK. Included by zig-macos-<arch>.cmake after it set KESH_ZIG_TARGET
# (x86_64-macos or aarch64-macos). Zig runs for the target at the minimum
# macOS version (see zig.cmake); Debian's LLVM tools also edit install names.
set(CMAKE_SYSTEM_NAME Darwin)
set(KESH_MACOS_MIN_VERSION 13.0)
# Darwin's kernel version of macOS 13, which CMake reads as the system's version.
set(CMAKE_SYSTEM_VERSION 22.0)

set(KESH_ZIG_TARGET_VERSIONED "${KESH_ZIG_TARGET}.${KESH_MACOS_MIN_VERSION}")
set(KESH_ZIG_EXTRA_TOOLS INSTALL_NAME_TOOL:install-name-tool)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")

# CMake's -arch, -isysroot and -mmacosx-version-min would fight the target
# that the compiler scripts give.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
