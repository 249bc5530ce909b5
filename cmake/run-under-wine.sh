#!/bin/sh
# run-under-wine.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under Wine
# in the Wine prefix PREFIX (the build tree's own), for the tests of a cross
# build. A Wine server that stays ten seconds after its last program saves
# each test program the server's start; it ends by itself.
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p10 </dev/null >/dev/null 2>&1
exec wine "$@"
