# The part of a Zig cross build that every target shares: included by
# zig-macos.cmake and zig-linux-musl-x86_64.cmake after they set
# KESH_ZIG_TARGET_VERSIONED (the target as Zig names it, e.g.
# x86_64-macos.13.0 or x86_64-linux-musl).
#
# Zig comes from the npm registry, pinned and checked (scripts/fetch-zig.sh),
# into the build tree, where its caches stay too. The compilers CMake sees
# are two small scripts generated from cmake/zig-compiler.sh.in that run Zig
# for the target. Debian's LLVM tools archive, list symbols and strip.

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
    message(FATAL_ERROR "The ${KESH_ZIG_TARGET_VERSIONED} build has no Zig toolchain: see the lines above.")
  endif()
  set(KESH_ZIG "${_zig_dir}/package/zig")
  set(KESH_ZIG_CACHE "${CMAKE_BINARY_DIR}/_deps/zig-cache")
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

foreach(_pair AR:ar RANLIB:ranlib NM:nm OBJDUMP:objdump STRIP:strip ${KESH_ZIG_EXTRA_TOOLS})
  string(REPLACE ":" ";" _pair "${_pair}")
  list(GET _pair 0 _variable)
  list(GET _pair 1 _tool)
  find_program(CMAKE_${_variable} NAMES llvm-${_tool}-19 llvm-${_tool}-14 llvm-${_tool} NO_CMAKE_FIND_ROOT_PATH)
  if(NOT CMAKE_${_variable})
    message(FATAL_ERROR "llvm-${_tool} not found: install Debian's llvm-19 "
                        "(bash scripts/install-prerequisites.sh --macos or --musl does).")
  endif()
endforeach()

# No library or header of the build machine is found for the target: the
# find root is a directory that does not exist.
set(CMAKE_FIND_ROOT_PATH "${CMAKE_CURRENT_LIST_DIR}/no-target-root")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
