# Checks programs built for macOS from a machine that cannot run them: each
# must be a Mach-O executable for ARCH (as `file` names it: x86_64 or arm64)
# that loads /usr/lib/libSystem.B.dylib and no other library, since anything
# more would have to be installed beside it on every Mac.
#
#   cmake -DFILE_COMMAND=<file> -DOBJDUMP=<llvm-objdump> -DARCH=<arch> -DPROGRAMS=<path;path;...> -P CheckMachO.cmake
cmake_minimum_required(VERSION 3.25)

set(_bad "")
foreach(_program IN LISTS PROGRAMS)
  cmake_path(GET _program FILENAME _name)
  execute_process(COMMAND "${FILE_COMMAND}" -b "${_program}" OUTPUT_VARIABLE _kind OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _kind MATCHES "^Mach-O 64-bit ${ARCH} executable")
    list(APPEND _bad "${_name}: not a Mach-O ${ARCH} executable but '${_kind}'")
    continue()
  endif()
  execute_process(COMMAND "${OBJDUMP}" --macho --dylibs-used "${_program}" OUTPUT_VARIABLE _out
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    list(APPEND _bad "${_name}: ${OBJDUMP} failed: ${_err}")
    continue()
  endif()
  # The first line names the program; each further one is a library it loads.
  string(REGEX REPLACE "\n$" "" _out "${_out}")
  string(REPLACE "\n" ";" _lines "${_out}")
  list(POP_FRONT _lines)
  set(_libraries "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]+| \\(compatibility version.*$" "" _library "${_line}")
    list(APPEND _libraries "${_library}")
  endforeach()
  if(NOT _libraries STREQUAL "/usr/lib/libSystem.B.dylib")
    list(JOIN _libraries ", " _text)
    list(APPEND _bad "${_name}: loads ${_text}, not libSystem alone")
  endif()
endforeach()

if(_bad)
  list(JOIN _bad "\n  " _text)
  message(FATAL_ERROR "programs not fit to run on macOS as they are:\n  ${_text}")
endif()
list(LENGTH PROGRAMS _count)
message(STATUS "${_count} programs are Mach-O ${ARCH} executables that load libSystem alone")
