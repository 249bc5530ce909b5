# Cross-building macOS programs on x86-64 Linux with Zig's Clang, which
# carries the LLVM C++ library and macOS's C headers with libSystem stubs: no
# Apple SDK. Included by zig-macos-<arch>.cmake after it set KESH_ZIG_TARGET
# (x86_64-macos or aarch64-macos).
#
# Zig comes from the npm registry, pinned and checked (scripts/fetch-zig.sh),
# into the build tree, where its caches stay too. The compilers CMake sees
# are two small scripts generated from cmake/zig-compiler.sh.in that run Zig
# for the target at the minimum macOS version. Debian's LLVM tools archive,
# list symbols and edit install names.
set(CMAKE_SYSTEM_NAME Darwin)
set(KESH_MACOS_MIN_VERSION 13.0)
# Darwin's kernel version of macOS 13, which CMake reads as the system's version.
set(CMAKE_SYSTEM_VERSION 22.0)

# try_compile projects load this file again, in a build tree of their own:
# they take the compilers that the main project generated.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESH_ZIG_BIN)
if(NOT KESH_ZIG_BIN)
  set(_root "${CMAKE_CURRENT_LIST_DIR}/../..")
  cmake_path(ABSOLUTE_PATH _root NORMALIZE)
  set(_zig_dir "${CMAKE_BINARY_DIR}/_deps/zig")
  execute_process(COMMAND bash "${_root}/scripts/fetch-zig.sh" "${_zig_dir}" RESULT_VARIABLE _fetched)
  if(NOT _fetched EQUAL 0)
    # A build tool and compilers named, so that CMake adds no errors of its
    # own about them after this one.
    if(NOT CMAKE_MAKE_PROGRAM)
      find_program(CMAKE_MAKE_PROGRAM NAMES ninja-build ninja make)
    endif()
    set(CMAKE_C_COMPILER false)
    set(CMAKE_CXX_COMPILER false)
    message(FATAL_ERROR "The macOS cross build has no Zig toolchain: see the lines above.")
  endif()
  set(KESH_ZIG "${_zig_dir}/package/zig")
  set(KESH_ZIG_CACHE "${CMAKE_BINARY_DIR}/_deps/zig-cache")
  set(KESH_ZIG_TARGET_VERSIONED "${KESH_ZIG_TARGET}.${KESH_MACOS_MIN_VERSION}")
  set(KESH_ZIG_BIN "${CMAKE_BINARY_DIR}/_deps/zig-bin")
  foreach(_mode cc c++)
    set(KESH_ZIG_MODE ${_mode})
    configure_file("${CMAKE_CURRENT_LIST_DIR}/../zig-compiler.sh.in" "${KESH_ZIG_BIN}/${_mode}"
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                          WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(KESH_ZIG_BIN "${KESH_ZIG_BIN}" CACHE INTERNAL "The generated compiler scripts")
endif()
set(CMAKE_C_COMPILER "${KESH_ZIG_BIN}/cc")
set(CMAKE_CXX_COMPILER "${KESH_ZIG_BIN}/c++")

foreach(_pair AR:ar RANLIB:ranlib NM:nm OBJDUMP:objdump INSTALL_NAME_TOOL:install-name-tool)
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _variable)
  list(GET _pair 1 _tool)
  find_program(CMAKE_${_variable} NAMES llvm-${_tool}-19 llvm-${_tool}-14 llvm-${_tool} NO_CMAKE_FIND_ROOT_PATH)
  if(NOT CMAKE_${_variable})
    message(FATAL_ERROR "llvm-${_tool} not found: install Debian's llvm-19 "
                        "(bash scripts/install-prerequisites.sh --macos does).")
  endif()
endforeach()

# CMake's -arch, -isysroot and -mmacosx-version-min would fight the target
# that the compiler scripts give.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

# No library or header of the build machine is found for the target: the
# find root is a directory that does not exist.
set(CMAKE_FIND_ROOT_PATH "${CMAKE_CURRENT_LIST_DIR}/no-target-root")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
