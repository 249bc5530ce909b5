# Writes the case table from the case source: every line of the form
# "void <name>() {" at the start of a line is a case, and the table records
# where its name stands. The count of cases is checked here, and only here.
# Run as
#   cmake -DSOURCE=<cases file> -DRELATIVE=<name shown> -DOUTPUT=<table.cpp> -P GenerateCaseTable.cmake
# and, for another table than the seven cases, -DEXPECTED=<count>
# -DFUNCTION=<function returning it> -DHEADER=<header declaring it>.
set(_expected_cases 7)
if(DEFINED EXPECTED)
  set(_expected_cases ${EXPECTED})
endif()
if(NOT DEFINED FUNCTION)
  set(FUNCTION hook_chain_cases)
endif()
if(NOT DEFINED HEADER)
  set(HEADER cases/hook_chain_cases.h)
endif()
file(STRINGS "${SOURCE}" _lines)
set(_line_number 0)
set(_names "")
foreach(_line IN LISTS _lines)
  math(EXPR _line_number "${_line_number} + 1")
  if(_line MATCHES "^void ([a-z0-9_]+)\\(\\) {$")
    set(_name "${CMAKE_MATCH_1}")
    string(LENGTH "${_name}" _length)
    math(EXPR _end "6 + ${_length}")
    list(APPEND _names "${_name}")
    set(_entry_${_name} "    {\"${_name}\", false, \"\", \"${RELATIVE}\", ${_line_number}, 6, ${_line_number}, ${_end}, false, CaseKind::integration, &cases::${_name}},\n")
  endif()
endforeach()
list(LENGTH _names _count)
if(NOT _count EQUAL _expected_cases)
  message(FATAL_ERROR "${SOURCE}: expected ${_expected_cases} cases, found ${_count}: ${_names}")
endif()
set(_declarations "")
foreach(_name IN LISTS _names)
  string(APPEND _declarations "void ${_name}();\n")
endforeach()
list(SORT _names)
set(_entries "")
foreach(_name IN LISTS _names)
  string(APPEND _entries "${_entry_${_name}}")
endforeach()
set(_text "// Generated from ${RELATIVE} by cmake/GenerateCaseTable.cmake; do not edit.
#include \"${HEADER}\"

namespace kesh_e2e {
namespace cases {
${_declarations}}  // namespace cases

namespace {
constexpr CaseEntry table[] = {
${_entries}};
}  // namespace

CaseTable ${FUNCTION}() { return table; }

}  // namespace kesh_e2e
")
file(WRITE "${OUTPUT}.new" "${_text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
