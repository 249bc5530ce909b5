# kesh_discover_cases(<suite target>) registers each case of a suite program as
# a CTest test of its own, named "<target>.<case>", found by running the program
# with --list after every build (so `ctest -R hook_idle` runs just those cases).
function(kesh_discover_cases target)
  if(NOT KESH_TARGET_RUNS_HERE)
    # Nothing on this machine can run the target's programs: no case is
    # listed or registered, rather than a list made up without the program.
    message(STATUS "${target}: the build machine cannot run the target's programs; its cases are not registered as tests")
    return()
  endif()
  set(_ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  # A cross build runs the program under its emulator (Wine), passed as one
  # argument with "|" between its words.
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" _emulator)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DSUITE=$<TARGET_FILE:${target}> -DPREFIX=${target} "-DEMULATOR=${_emulator}"
            -DOUTPUT=${_ctest_file} -P "${PROJECT_SOURCE_DIR}/cmake/KeshListCases.cmake"
    VERBATIM)
  # Before the first build the list does not exist yet; say so instead of failing.
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${_include}"
"if(EXISTS \"${_ctest_file}\")
  include(\"${_ctest_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
