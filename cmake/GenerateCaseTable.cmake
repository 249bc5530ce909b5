# Writes the case table from the case source: every line of the form
# "void <name>() {" at the start of a line is a case, and the table records
# where its name stands. EXPECTED, the number of cases the source holds, is
# the one place that count is written: a case whose line the pattern misses
# fails the build here; everything else counts the table.
# Run as
#   cmake -DSOURCE=<cases file> -DRELATIVE=<name shown> -DOUTPUT=<table.cpp> -DEXPECTED=<count>
#         -P GenerateCaseTable.cmake
# and, for another table than the suite's cases, -DFUNCTION=<function
# returning it> -DHEADER=<header declaring it>.
if(NOT DEFINED EXPECTED)
  message(FATAL_ERROR "GenerateCaseTable.cmake: give -DEXPECTED=<the number of cases in ${SOURCE}>")
endif()
set(_expected_cases ${EXPECTED})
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
