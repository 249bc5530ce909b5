# kesh_discover_cases(<suite target>) registers each case of a suite program as
# a CTest test of its own, named "<target>.<case>", found by running the program
# with --list after every build (so `ctest -R hook_idle` runs just those cases).
function(kesh_discover_cases target)
  set(_ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DSUITE=$<TARGET_FILE:${target}> -DPREFIX=${target}
            -DOUTPUT=${_ctest_file} -P "${PROJECT_SOURCE_DIR}/cmake/KeshListCases.cmake"
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_ctest_file}")
endfunction()
