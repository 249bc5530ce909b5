# Linux programs for x86-64 against musl (the C library of Alpine and other
# small CI images), built on x86-64 Linux with Zig, which carries musl and the
# LLVM C++ library. They are linked statically and run on the build machine
# itself, so every test runs natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESH_ZIG_TARGET_VERSIONED x86_64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
# Another C library, but this machine's kernel and processor.
set(KESH_TARGET_RUNS_NATIVELY ON)
