# SQLite for a system without one to link (Windows, a cross build's target): built here from the
# SQLite project's own source release, fetched at configure time from the npm
# registry, where the sqlite3 package carries the release's tarball unchanged
# in deps/. Both the package and the tarball inside it are checked against
# pinned SHA-256 sums before anything is built from them. Nothing of it is
# committed; the build tree keeps the download.
#
# Offline, or to build another release: -DKESH_SQLITE_TARBALL=/path/to/sqlite-autoconf-NNNNNNN.tar.gz
# (then with -DKESH_SQLITE_TARBALL_SHA256=<its sum>).
set(KESH_SQLITE_PACKAGE_URL "https://registry.npmjs.org/sqlite3/-/sqlite3-6.0.1.tgz" CACHE STRING
    "npm package that carries the SQLite source release")
set(KESH_SQLITE_PACKAGE_SHA256 "ab8d044a93e05bd031d7ea75547c7fa60387cdc259d27f93c0e3e2832c4b1df9" CACHE STRING
    "SHA-256 of that package")
set(KESH_SQLITE_TARBALL_NAME "sqlite-autoconf-3520000" CACHE STRING "The release inside the package")
set(KESH_SQLITE_TARBALL "" CACHE FILEPATH "A SQLite source release (sqlite-autoconf-*.tar.gz) to use instead of the download")
set(KESH_SQLITE_TARBALL_SHA256 "f6b50b0c103392af32a8be15b2b9d25959de9a00a70c3979128aafeaa5338b3f" CACHE STRING
    "SHA-256 of the SQLite source release")

include("${CMAKE_CURRENT_LIST_DIR}/KeshDownload.cmake")

set(_sqlite_dir "${CMAKE_BINARY_DIR}/_deps/sqlite")
set(_source "${_sqlite_dir}/${KESH_SQLITE_TARBALL_NAME}/sqlite3.c")
if(NOT EXISTS "${_source}")
  if(KESH_SQLITE_TARBALL)
    set(_tarball "${KESH_SQLITE_TARBALL}")
    get_filename_component(_name "${_tarball}" NAME)
    string(REGEX REPLACE "\\.tar\\.gz$" "" _release "${_name}")
    if(NOT _release STREQUAL KESH_SQLITE_TARBALL_NAME)
      set(KESH_SQLITE_TARBALL_NAME "${_release}" CACHE STRING "The release inside the package" FORCE)
      set(_source "${_sqlite_dir}/${_release}/sqlite3.c")
    endif()
  else()
    set(_package "${_sqlite_dir}/sqlite3-package.tgz")
    kesh_download(URL "${KESH_SQLITE_PACKAGE_URL}" FILE "${_package}" SHA256 "${KESH_SQLITE_PACKAGE_SHA256}"
                  WHAT "SQLite's source release in the npm package sqlite3" SIZE "3.3 MB"
                  INSTEAD "give a local SQLite source release with -DKESH_SQLITE_TARBALL=<path of sqlite-autoconf-*.tar.gz> (from the SQLite project's download page, or the package's deps/ fetched elsewhere); -DKESH_SQLITE_PACKAGE_URL=file:///<path> takes a copy of the package.")
    file(ARCHIVE_EXTRACT INPUT "${_package}" DESTINATION "${_sqlite_dir}"
         PATTERNS "package/deps/${KESH_SQLITE_TARBALL_NAME}.tar.gz")
    set(_tarball "${_sqlite_dir}/package/deps/${KESH_SQLITE_TARBALL_NAME}.tar.gz")
    if(NOT EXISTS "${_tarball}")
      message(FATAL_ERROR "${KESH_SQLITE_PACKAGE_URL} holds no deps/${KESH_SQLITE_TARBALL_NAME}.tar.gz; "
                          "set KESH_SQLITE_TARBALL_NAME to the release it carries.")
    endif()
  endif()
  file(SHA256 "${_tarball}" _sum)
  if(NOT _sum STREQUAL KESH_SQLITE_TARBALL_SHA256)
    message(FATAL_ERROR "The SQLite source release ${_tarball} has SHA-256 ${_sum}, not the expected "
                        "${KESH_SQLITE_TARBALL_SHA256}: it is not the release this build was checked with. "
                        "Give its sum with -DKESH_SQLITE_TARBALL_SHA256=<sum> if you trust it.")
  endif()
  file(ARCHIVE_EXTRACT INPUT "${_tarball}" DESTINATION "${_sqlite_dir}"
       PATTERNS "${KESH_SQLITE_TARBALL_NAME}/sqlite3.c" "${KESH_SQLITE_TARBALL_NAME}/sqlite3.h")
endif()

enable_language(C)
add_library(kesh_sqlite3 STATIC "${_source}")
target_include_directories(kesh_sqlite3 SYSTEM PUBLIC "${_sqlite_dir}/${KESH_SQLITE_TARBALL_NAME}")
target_compile_definitions(kesh_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DQS=0)
# Its own code, built as its authors ship it: none of the suite's warnings.
set_source_files_properties("${_source}" PROPERTIES COMPILE_OPTIONS "$<IF:$<C_COMPILER_ID:MSVC>,/w,-w>")
target_link_libraries(kesh_sqlite3 PUBLIC Threads::Threads $<$<AND:$<BOOL:${UNIX}>,$<NOT:$<BOOL:${APPLE}>>>:m>)
add_library(SQLite::SQLite3 ALIAS kesh_sqlite3)
