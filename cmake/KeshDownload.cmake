# kesh_download(URL <url> FILE <path> SHA256 <sum> WHAT <text> SIZE <text> INSTEAD <text>):
# downloads URL to FILE at configure time, saying first what it fetches, from
# where and about how big, with CMake's progress as it goes. The sum is
# checked once the download ended, not by file(DOWNLOAD): a failed download
# then says the client's own error and what to do (INSTEAD: how to give a
# local copy), and nothing else. A server that sends nothing for 30 s ends it.
function(kesh_download)
  cmake_parse_arguments(PARSE_ARGV 0 _d "" "URL;FILE;SHA256;WHAT;SIZE;INSTEAD" "")
  message(STATUS "Fetching ${_d_WHAT} (about ${_d_SIZE}) from ${_d_URL}")
  file(DOWNLOAD "${_d_URL}" "${_d_FILE}" TLS_VERIFY ON SHOW_PROGRESS INACTIVITY_TIMEOUT 30 STATUS _status)
  list(GET _status 0 _code)
  list(GET _status 1 _message)
  if(NOT _code EQUAL 0)
    file(REMOVE "${_d_FILE}")
    message(FATAL_ERROR "Cannot fetch ${_d_URL}: ${_message} (error ${_code}). Mend the network, or ${_d_INSTEAD}")
  endif()
  file(SHA256 "${_d_FILE}" _sum)
  if(NOT _sum STREQUAL _d_SHA256)
    file(REMOVE "${_d_FILE}")
    message(FATAL_ERROR "${_d_URL} has SHA-256 ${_sum}, not the pinned ${_d_SHA256}: refusing to use it. "
                        "Give a copy of what was pinned, or ${_d_INSTEAD}")
  endif()
endfunction()
