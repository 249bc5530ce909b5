# What the system offers beyond POSIX, found by checking for it rather than
# guessing from the system's name. Every finding becomes a KESH_HAVE_<NAME>
# compile definition on the INTERFACE target kesh_platform, which the layers
# that use system calls link, and a CMake variable KESH_HAVE_<NAME>, with which
# a layer picks the file that implements a port on this system.
#
# KESH_PORTABLE turns off the Linux-only calls that have a POSIX way round
# them (pipe2, closefrom in posix_spawn, pidfd, signalfd, eventfd, getdents64,
# the child subreaper, the pipe size, signal abbreviations), so that Linux
# builds and tests the code that macOS and the BSDs run.
#
# That the portable build calls nothing else is checked on its object files
# (cmake/CheckPosixCalls.cmake): compiling with _POSIX_C_SOURCE alone is not
# possible, as GCC's C++ library needs glibc's extensions declared.
include(CheckSymbolExists)

# kesh_pick_source(<target> [<NAME> <file>]... <fallback file>): adds to
# <target> the file of the first <NAME> whose KESH_HAVE_<NAME> was found, or
# else the fallback: how a layer picks the one implementation of a port that
# suits this system.
function(kesh_pick_source target)
  set(choices ${ARGN})
  list(LENGTH choices left)
  while(left GREATER 1)
    list(POP_FRONT choices name file)
    if(KESH_HAVE_${name})
      target_sources(${target} PRIVATE ${file})
      return()
    endif()
    list(LENGTH choices left)
  endwhile()
  target_sources(${target} PRIVATE ${choices})
endfunction()

if(WIN32)
  # Windows has its own implementation behind the same seams; none of the
  # POSIX facilities below is looked for.
  add_library(kesh_platform INTERFACE)
  target_compile_definitions(kesh_platform INTERFACE UNICODE _UNICODE _WIN32_WINNT=0x0A00)
  return()
endif()
include(CheckCXXSourceCompiles)

option(KESH_PORTABLE "Build the portable POSIX implementation, without the Linux-only calls" OFF)
add_library(kesh_platform INTERFACE)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)

# kesh_check(<NAME> <symbol> <headers> [LINUX_EXTRA]): KESH_HAVE_<NAME> when
# the symbol is declared; a LINUX_EXTRA is left out under KESH_PORTABLE.
function(kesh_check name symbol headers)
  cmake_parse_arguments(ARG "LINUX_EXTRA" "" "" ${ARGN})
  if(ARG_LINUX_EXTRA AND KESH_PORTABLE)
    return()
  endif()
  check_symbol_exists(${symbol} "${headers}" KESH_FOUND_${name})
  if(KESH_FOUND_${name})
    target_compile_definitions(kesh_platform INTERFACE KESH_HAVE_${name}=1)
    set(KESH_HAVE_${name} ON PARENT_SCOPE)
  endif()
endfunction()

kesh_check(PIPE2 pipe2 "unistd.h;fcntl.h" LINUX_EXTRA)
kesh_check(SPAWN_CLOSEFROM posix_spawn_file_actions_addclosefrom_np "spawn.h" LINUX_EXTRA)
kesh_check(SPAWN_CLOEXEC_DEFAULT POSIX_SPAWN_CLOEXEC_DEFAULT "spawn.h")
kesh_check(SPAWN_SETSID POSIX_SPAWN_SETSID "spawn.h")
kesh_check(PIDFD SYS_pidfd_open "sys/syscall.h" LINUX_EXTRA)
kesh_check(KQUEUE_PROC EVFILT_PROC "sys/types.h;sys/event.h")
kesh_check(SIGNALFD signalfd "sys/signalfd.h" LINUX_EXTRA)
kesh_check(EVENTFD eventfd "sys/eventfd.h" LINUX_EXTRA)
kesh_check(SUBREAPER PR_SET_CHILD_SUBREAPER "sys/prctl.h" LINUX_EXTRA)
kesh_check(PROCCTL_REAP PROC_REAP_ACQUIRE "sys/procctl.h")
kesh_check(LIBPROC proc_listallpids "libproc.h")
kesh_check(GETDENTS64 getdents64 "dirent.h" LINUX_EXTRA)
kesh_check(STATX SYS_statx "sys/syscall.h" LINUX_EXTRA)
kesh_check(PIPE_SIZE F_SETPIPE_SZ "fcntl.h" LINUX_EXTRA)
kesh_check(SIGABBREV sigabbrev_np "string.h" LINUX_EXTRA)
kesh_check(FIONREAD FIONREAD "sys/ioctl.h")
kesh_check(WAIT4 wait4 "sys/types.h;sys/time.h;sys/resource.h;sys/wait.h")
kesh_check(FLOCK flock "sys/file.h")
kesh_check(F_GETPATH F_GETPATH "fcntl.h")
# Landlock needs no header beyond Linux's prctl: its system call numbers and
# constants are the project's own (the C library's headers lag the kernel),
# and the ABI is asked of the running kernel.
kesh_check(LANDLOCK PR_SET_NO_NEW_PRIVS "sys/prctl.h" LINUX_EXTRA)
kesh_check(SETATTR_DEFAULT pthread_setattr_default_np "pthread.h" LINUX_EXTRA)
# getrusage's ru_maxrss is in bytes on macOS, in KiB elsewhere: how many of
# its units make a KiB.
if(APPLE)
  target_compile_definitions(kesh_platform INTERFACE KESH_MAXRSS_PER_KIB=1024)
else()
  target_compile_definitions(kesh_platform INTERFACE KESH_MAXRSS_PER_KIB=1)
endif()
unset(CMAKE_REQUIRED_DEFINITIONS)
