# What a cross build (Windows programs built on Linux) takes from the build
# machine, and how its programs run there.
#
# nlohmann/json is a header-only package of the build machine. Its headers are
# copied into the build tree rather than included from /usr/include, which
# would put the build machine's C library headers before the target's.
find_path(KESH_HOST_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT KESH_HOST_NLOHMANN_JSON_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found in /usr/include: install Debian's nlohmann-json3-dev "
                      "(bash scripts/install-prerequisites.sh windows does).")
endif()
file(COPY "${KESH_HOST_NLOHMANN_JSON_INCLUDE}/nlohmann" DESTINATION "${CMAKE_BINARY_DIR}/_deps/include")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_BINARY_DIR}/_deps/include"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${CMAKE_BINARY_DIR}/_deps/include")

include("${CMAKE_CURRENT_LIST_DIR}/GoogleTestFromSource.cmake")

# Windows programs run on the build machine under Wine, in a Wine prefix of
# the build tree's own: the user's ~/.wine is never touched, and nothing asks
# to install Wine's Mono or Gecko.
if(WIN32)
  find_program(KESH_WINE NAMES wine wine64)
  if(KESH_WINE)
    set(KESH_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
    set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh "${PROJECT_SOURCE_DIR}/cmake/run-under-wine.sh" "${KESH_WINE_PREFIX}")
    if(NOT EXISTS "${KESH_WINE_PREFIX}/system.reg")
      message(STATUS "Making the Wine prefix ${KESH_WINE_PREFIX}")
      # In the locale that cmake/run-under-wine.sh gives the tests.
      # HOME as cmake/run-under-wine.sh gives it, so that the prefix links no folder of the real home.
      file(MAKE_DIRECTORY "${KESH_WINE_PREFIX}/home")
      execute_process(COMMAND /usr/bin/env -u LANGUAGE LC_ALL=C.UTF-8 HOME=${KESH_WINE_PREFIX}/home
                              WINEPREFIX=${KESH_WINE_PREFIX} WINEDEBUG=-all
                              WINEDLLOVERRIDES=mscoree,mshtml= ${KESH_WINE} wineboot --init
                      RESULT_VARIABLE _wineboot OUTPUT_QUIET ERROR_QUIET TIMEOUT 300)
      execute_process(COMMAND /usr/bin/env HOME=${KESH_WINE_PREFIX}/home WINEPREFIX=${KESH_WINE_PREFIX} wineserver --wait TIMEOUT 60)
      if(NOT EXISTS "${KESH_WINE_PREFIX}/system.reg")
        message(WARNING "wineboot could not make a Wine prefix (${_wineboot}); the tests will fail to start.")
      endif()
    endif()
  else()
    message(STATUS "Wine not found: the Windows programs build, but their tests cannot run here")
  endif()
endif()
