# Lists the C-level functions that the given object files call and fails on
# any that is neither in POSIX (with the C library) nor an extension the
# build checked for: a Linux-only call cannot slip into the portable build
# unseen, even where the compiler's headers would have declared it.
#
#   cmake -DNM=<nm> -DALLOWED=<list file> -DOBJECT_DIRS=<dir;dir;...> [-DMACHO=ON] -P CheckPosixCalls.cmake
#
# With MACHO, the objects are macOS's: every C name there carries a leading
# underscore, and some calls have macOS's own spellings (__error for errno,
# __stderrp for stderr, open$NOCANCEL, stat$INODE64), read as the call they
# stand for.
#
# C++ names (mangled) are the C++ runtime's business, and so are the
# compiler's and the sanitizers' own entry points; glibc's renamed entry
# points (fortified __read_chk, __errno_location, ...) count as the function
# they stand for.
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${ALLOWED}" _allowed_lines)
set(_allowed "")
foreach(_line IN LISTS _allowed_lines)
  string(REGEX REPLACE "#.*" "" _line "${_line}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" _names "${_line}")
  list(APPEND _allowed ${_names})
endforeach()

set(_objects "")
foreach(_dir IN LISTS OBJECT_DIRS)
  file(GLOB_RECURSE _found "${_dir}/*.o")
  list(APPEND _objects ${_found})
endforeach()
if(NOT _objects)
  message(FATAL_ERROR "no object files under ${OBJECT_DIRS}: build first")
endif()
list(SORT _objects)

set(_bad "")
set(_seen "")
foreach(_object IN LISTS _objects)
  execute_process(COMMAND "${NM}" -u --format=just-symbols "${_object}"
                  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${_object}: ${_err}")
  endif()
  string(REPLACE "\n" ";" _symbols "${_out}")
  foreach(_symbol IN LISTS _symbols)
    if(_symbol STREQUAL "")
      continue()
    endif()
    if(MACHO)
      # One underscore only (REGEX REPLACE "^_" would strip every leading one).
      if(_symbol MATCHES "^_")
        string(SUBSTRING "${_symbol}" 1 -1 _symbol)
      endif()
      string(REGEX REPLACE "\\$.*$" "" _symbol "${_symbol}")
      # The linker's own, and libSystem's entry point of thread-local storage.
      if(_symbol MATCHES "^(dyld_stub_binder|_tlv_bootstrap|_tlv_atexit|__stack_chk_guard)$")
        continue()
      endif()
    endif()
    if(_symbol MATCHES "^_Z")
      continue()
    endif()
    # The compiler's, the C++ runtime's and the sanitizers' own (Clang's ASan
    # also bounds its globals' section with __start_ and __stop_ symbols).
    if(_symbol MATCHES "^(__cxa_|_Unwind_|__gxx_personality|__asan_|__ubsan_|__tsan_|__sanitizer_|__lsan_|__gcov|__udiv|__umod|__div|__mod|__start_asan_globals$|__stop_asan_globals$)"
       OR _symbol MATCHES "^(__stack_chk_fail|__dso_handle|_GLOBAL_OFFSET_TABLE_|__once_proxy|__libc_single_threaded|__pthread_key_create|__cxa_thread_atexit_impl)$")
      continue()
    endif()
    # What the C++ library's own headers call where the C library offers it
    # (libstdc++ waits on a steady clock through glibc's clock-wait calls).
    if(_symbol MATCHES "^(pthread_cond_clockwait|pthread_mutex_clocklock|pthread_rwlock_clockrdlock|pthread_rwlock_clockwrlock|sem_clockwait)$")
      continue()
    endif()
    # SQLite's interface, which the library offers everywhere.
    if(_symbol MATCHES "^sqlite3_")
      continue()
    endif()
    set(_name "${_symbol}")
    if(_name MATCHES "^__(.+)_chk$")
      set(_name "${CMAKE_MATCH_1}")
    elseif(_name MATCHES "^__isoc(99|23)_(.+)$")
      set(_name "${CMAKE_MATCH_2}")
    elseif(_name STREQUAL "__assert_fail")
      set(_name assert)
    elseif(_name STREQUAL "__errno_location")
      set(_name errno)
    elseif(_name STREQUAL "__xpg_strerror_r")
      set(_name strerror_r)
    elseif(_name MATCHES "^__(sigsetjmp|sysconf|libc_current_sigrtmin|libc_current_sigrtmax|fdelt)$")
      set(_name "${CMAKE_MATCH_1}")
    elseif(MACHO AND _name STREQUAL "__error")
      set(_name errno)
    elseif(MACHO AND _name MATCHES "^__(stdin|stdout|stderr)p$")
      set(_name "${CMAKE_MATCH_1}")
    elseif(MACHO AND _name STREQUAL "__assert_rtn")
      set(_name assert)
    elseif(MACHO AND _name MATCHES "^(__)?bzero$")
      # Clang's own lowering of zeroing stores for Darwin (__bzero on Intel, bzero on Apple silicon).
      set(_name memset)
    endif()
    list(FIND _allowed "${_name}" _at)
    if(_at EQUAL -1)
      cmake_path(GET _object FILENAME _file)
      list(APPEND _bad "${_symbol} (in ${_file})")
    endif()
    list(APPEND _seen "${_name}")
  endforeach()
endforeach()

list(LENGTH _objects _count)
list(REMOVE_DUPLICATES _seen)
list(LENGTH _seen _distinct)
if(_bad)
  list(REMOVE_DUPLICATES _bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "calls outside POSIX and the checked extensions:\n  ${_text}\n"
                      "Put such a call behind a KESH_HAVE_ check in cmake/Platform.cmake with a POSIX way round it; "
                      "if it is POSIX, add it to ${ALLOWED}.")
endif()
message(STATUS "${_count} objects call ${_distinct} C functions, all in POSIX or a checked extension")
