# Lets bench/run.sh build the bench programs while the top-level
# CMakeLists.txt does not say add_subdirectory(bench): run.sh passes this file
# as CMAKE_PROJECT_INCLUDE, and the deferred call reads bench/CMakeLists.txt
# once the top level has defined everything it uses. (A deferred call may not
# add a subdirectory, hence include.) Nothing happens when the top level has
# added the directory itself.
macro(_kesh_bench_attach)
  if(NOT TARGET kesh_bench_bare)
    include("${_kesh_bench_attach_dir}/CMakeLists.txt")
  endif()
endmacro()
set(_kesh_bench_attach_dir "${CMAKE_CURRENT_LIST_DIR}")
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _kesh_bench_attach)
