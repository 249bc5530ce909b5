# What the system offers beyond POSIX, found by checking for it rather than
# guessing from the system's name. Every finding becomes a KESH_HAVE_<NAME>
# compile definition on the INTERFACE target kesh_platform, which the layers
# that use system calls link, and a CMake variable KESH_HAVE_<NAME>, with which
# a layer picks the file that implements a port on this system
# (kesh_pick_source).
#
# KESH_PORTABLE turns off the Linux-only calls that have a POSIX way round
# them (closefrom in posix_spawn, pidfd, getdents64, the child subreaper,
# statx, Landlock), so that Linux builds and tests the code that macOS and the
# BSDs run. Each of those stays only for a benchmark or a fault it prevents,
# said beside its check.
#
# That the portable build calls nothing else is checked on its object files
# (cmake/CheckPosixCalls.cmake): compiling with _POSIX_C_SOURCE alone is not
# possible, as GCC's C++ library needs glibc's extensions declared.
include(CheckSymbolExists)

# The suffixes that say where a file builds: a system's, or a facility's (each
# check's own, set by kesh_check, plus the POSIX ways that need no check).
set_property(GLOBAL PROPERTY KESH_PORT_SUFFIXES
  posix linux macos windows none self_pipe sigwait setpgroup waitpid proc readdir device)

# kesh_pick_source(<target> <NAME> <file>... [<NAME> <file>...]... [OTHERWISE <file>...]):
# adds to <target> the files of the first <NAME> whose KESH_HAVE_<NAME> is set,
# or else the OTHERWISE files: the one way a layer picks the implementation of
# a port that suits this system. A <NAME> is a system (WINDOWS, POSIX, MACOS)
# or a check of kesh_check. Every file named, picked or not, must carry a
# suffix of a system or a facility (kesh_check_port_names), and every <NAME>
# counts as read.
function(kesh_pick_source target)
  get_property(_suffixes GLOBAL PROPERTY KESH_PORT_SUFFIXES)
  list(JOIN _suffixes "|" _alternatives)
  list(JOIN _suffixes ", " _shown)
  set(_picked "")
  set(_taking FALSE)
  set(_done FALSE)
  foreach(_word IN LISTS ARGN)
    if(_word MATCHES "^[A-Z][A-Z0-9_]*$")
      set_property(GLOBAL APPEND PROPERTY KESH_PORT_NAMES_READ ${_word})
      set(_taking FALSE)
      if(NOT _done AND (_word STREQUAL "OTHERWISE" OR KESH_HAVE_${_word}))
        set(_taking TRUE)
        set(_done TRUE)
      endif()
    else()
      if(NOT _word MATCHES "_(${_alternatives})\\.cpp$")
        message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${_word} builds on one system or with one facility "
                            "but its name does not say which: rename it to end in _<suffix>.cpp with one of "
                            "${_shown}, or give its facility's check a SUFFIX in cmake/Platform.cmake.")
      endif()
      set_property(GLOBAL APPEND PROPERTY KESH_PORT_FILES "${CMAKE_CURRENT_SOURCE_DIR}/${_word}")
      if(_taking)
        list(APPEND _picked ${_word})
      endif()
    endif()
  endforeach()
  if(_picked)
    target_sources(${target} PRIVATE ${_picked})
  endif()
endfunction()

# kesh_check_port_names(<target>...): fails the configure where a file that
# every system builds (one not named in a kesh_pick_source) carries a suffix
# of a system or a facility, or where a check of kesh_check is read by no
# kesh_pick_source: shared code has no suffix, and every check decides
# something.
function(kesh_check_port_names)
  get_property(_suffixes GLOBAL PROPERTY KESH_PORT_SUFFIXES)
  get_property(_port_files GLOBAL PROPERTY KESH_PORT_FILES)
  get_property(_read GLOBAL PROPERTY KESH_PORT_NAMES_READ)
  get_property(_checks GLOBAL PROPERTY KESH_CHECK_NAMES)
  list(JOIN _suffixes "|" _alternatives)
  set(_problems "")
  foreach(_target IN LISTS ARGN)
    get_target_property(_dir ${_target} SOURCE_DIR)
    get_target_property(_sources ${_target} SOURCES)
    foreach(_source IN LISTS _sources)
      if(NOT _source MATCHES "\\.cpp$" OR IS_ABSOLUTE "${_source}")
        continue()
      endif()
      if(NOT "${_dir}/${_source}" IN_LIST _port_files AND _source MATCHES "_(${_alternatives})\\.cpp$")
        string(APPEND _problems "  ${_dir}/${_source}: built by every system, yet named for one; "
                                "name it without the suffix, or pick it with kesh_pick_source\n")
      endif()
    endforeach()
  endforeach()
  # Windows looks for none of the checks, and picks none of the POSIX ways.
  if(WIN32)
    set(_checks "")
  endif()
  foreach(_check IN LISTS _checks)
    if(NOT _check IN_LIST _read)
      string(APPEND _problems "  the check ${_check} (cmake/Platform.cmake) is read by no kesh_pick_source: "
                              "pick a file with it, or remove it\n")
    endif()
  endforeach()
  if(_problems)
    message(FATAL_ERROR "ports named or picked against the rule:\n${_problems}")
  endif()
endfunction()

# The systems, for the choices that follow the system's API as a whole.
if(WIN32)
  set(KESH_HAVE_WINDOWS ON)
else()
  set(KESH_HAVE_POSIX ON)
endif()
if(APPLE)
  set(KESH_HAVE_MACOS ON)
endif()

add_library(kesh_platform INTERFACE)
if(WIN32)
  # Windows has its own implementation behind the same seams; none of the
  # POSIX facilities below is looked for.
  target_compile_definitions(kesh_platform INTERFACE UNICODE _UNICODE _WIN32_WINNT=0x0A00)
endif()

option(KESH_PORTABLE "Build the portable POSIX implementation, without the Linux-only calls" OFF)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)

# kesh_check(<NAME> <symbol> <headers> [LINUX_EXTRA] [SUFFIX <suffix>]):
# KESH_HAVE_<NAME> when the symbol is declared; a LINUX_EXTRA is left out under
# KESH_PORTABLE. The files that use it end in _<suffix> (by default <NAME> in
# lower case).
function(kesh_check name symbol headers)
  cmake_parse_arguments(ARG "LINUX_EXTRA" "SUFFIX" "" ${ARGN})
  if(NOT ARG_SUFFIX)
    string(TOLOWER "${name}" ARG_SUFFIX)
  endif()
  set_property(GLOBAL APPEND PROPERTY KESH_PORT_SUFFIXES ${ARG_SUFFIX})
  set_property(GLOBAL APPEND PROPERTY KESH_CHECK_NAMES ${name})
  if(WIN32 OR (ARG_LINUX_EXTRA AND KESH_PORTABLE))
    return()
  endif()
  check_symbol_exists(${symbol} "${headers}" KESH_FOUND_${name})
  if(KESH_FOUND_${name})
    target_compile_definitions(kesh_platform INTERFACE KESH_HAVE_${name}=1)
    set(KESH_HAVE_${name} ON PARENT_SCOPE)
  endif()
endfunction()

# Linux-only: closing in posix_spawn keeps from a child "a descriptor that
# another thread opened without O_CLOEXEC" (process/child_process_posix.cpp).
kesh_check(SPAWN_CLOSEFROM posix_spawn_file_actions_addclosefrom_np "spawn.h" LINUX_EXTRA SUFFIX closefrom)
kesh_check(SPAWN_CLOEXEC_DEFAULT POSIX_SPAWN_CLOEXEC_DEFAULT "spawn.h" SUFFIX cloexec_default)
kesh_check(SPAWN_SETSID POSIX_SPAWN_SETSID "spawn.h" SUFFIX setsid)
# Linux-only: a pidfd wakes a run for its own child's end alone, where the
# SIGCHLD handler's pipes (process/exit_watch_self_pipe.cpp) wake every run at
# each child's end, at most 256 at once.
kesh_check(PIDFD SYS_pidfd_open "sys/syscall.h" LINUX_EXTRA)
kesh_check(KQUEUE_PROC EVFILT_PROC "sys/types.h;sys/event.h" SUFFIX kqueue)
# Linux-only: the subreaper brings back the orphans that left the tool's session
# and process group, which no sweep could tie to their run otherwise.
kesh_check(SUBREAPER PR_SET_CHILD_SUBREAPER "sys/prctl.h" LINUX_EXTRA)
kesh_check(PROCCTL_REAP PROC_REAP_ACQUIRE "sys/procctl.h" SUFFIX procctl)
kesh_check(LIBPROC proc_listallpids "libproc.h")
# Linux-only: bench/README.md, "Removal made 15 calls per directory (a duplicate
# descriptor and a directory stream, a failed unlink before each directory)":
# getdents64 gives the names with their types straight from the kernel.
kesh_check(GETDENTS64 getdents64 "dirent.h" LINUX_EXTRA SUFFIX getdents)
# Linux-only: the mount id tells even a bind mount of the same file system
# apart, so that removal and listing never enter a mount in a home.
kesh_check(STATX SYS_statx "sys/syscall.h" LINUX_EXTRA)
kesh_check(FIONREAD FIONREAD "sys/ioctl.h")
kesh_check(WAIT4 wait4 "sys/types.h;sys/time.h;sys/resource.h;sys/wait.h")
kesh_check(FLOCK flock "sys/file.h")
kesh_check(F_GETPATH F_GETPATH "fcntl.h" SUFFIX getpath)
# Linux-only: Landlock confines each tool run to its home; nothing else can.
# Landlock needs no header beyond Linux's prctl: its system call numbers and
# constants are the project's own (the C library's headers lag the kernel),
# and the ABI is asked of the running kernel.
kesh_check(LANDLOCK PR_SET_NO_NEW_PRIVS "sys/prctl.h" LINUX_EXTRA)
# getrusage's ru_maxrss is in bytes on macOS, in KiB elsewhere: how many of
# its units make a KiB.
if(APPLE)
  target_compile_definitions(kesh_platform INTERFACE KESH_MAXRSS_PER_KIB=1024)
elseif(NOT WIN32)
  target_compile_definitions(kesh_platform INTERFACE KESH_MAXRSS_PER_KIB=1)
endif()
unset(CMAKE_REQUIRED_DEFINITIONS)
