# Clang 19 with the LLVM C++ library (Debian's clang-19, libc++-19-dev,
# libc++abi-19-dev): on Linux, the compiler and C++ library that Xcode ships,
# so that what they reject or lack is found where the tests can run.
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
set(CMAKE_EXE_LINKER_FLAGS_INIT -stdlib=libc++)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -stdlib=libc++)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -stdlib=libc++)
# Debian's libgtest is built against libstdc++: GoogleTest is built here from
# its source with this library.
set(KESH_GTEST_FROM_SOURCE ON)
