#!/bin/sh
# run-under-wine.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under Wine
# in the Wine prefix PREFIX (the build tree's own), for the tests of a cross
# build. A Wine server that stays ten seconds after its last program saves
# each test program the server's start; it ends by itself, and Wine's own
# services with it.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if wineserver -p10 </dev/null >/dev/null 2>&1; then
  # A new server: Wine's services start with the first program and would
  # inherit its outputs, keeping the test's pipes open until they end. Start
  # them here, with no outputs of the test's.
  wine cmd /c rem </dev/null >/dev/null 2>&1
fi
exec wine "$@"
