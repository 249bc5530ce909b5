# kesh_add_googletest_from_source(): GoogleTest from the source Debian ships
# (package googletest), built here with the project's compiler and C++
# library: for a cross build's target, and for a C++ library other than the
# one Debian's libgtest was built with (libstdc++).
function(kesh_add_googletest_from_source)
  set(_gtest_source /usr/src/googletest CACHE PATH "GoogleTest's source, built for the target")
  if(NOT EXISTS "${_gtest_source}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest's source is not in ${_gtest_source}: install Debian's googletest package "
                        "(bash scripts/install-prerequisites.sh --windows does).")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory("${_gtest_source}" "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
  foreach(_lib gtest gtest_main)
    # Its own code, built as its authors ship it: none of the suite's warnings.
    target_compile_options(${_lib} PRIVATE -w)
    if(NOT TARGET GTest::${_lib})
      add_library(GTest::${_lib} ALIAS ${_lib})
    endif()
  endforeach()
endfunction()
