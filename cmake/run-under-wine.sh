#!/bin/sh
# run-under-wine.sh PREFIX PROGRAM [ARGS...]: runs a Windows program under Wine
# in the Wine prefix PREFIX (the build tree's own), for the tests of a cross
# build. A Wine server that stays ten seconds after its last program saves
# each test program the server's start; it ends by itself, and Wine's own
# services with it.
#
# Wine turns Windows file names into Unix ones in the character set of the
# Unix locale: without a UTF-8 locale (LANG unset, as in a fresh Debian root
# or container) a name outside ASCII cannot be made at all. The tests run in
# C.UTF-8, which glibc always has, whatever the caller's locale; the prefix is
# made in it too (cmake/CrossBuild.cmake).
#
# Wine links the prefix's Desktop, Documents and the like to folders of $HOME,
# and its menu builder writes launchers there: HOME is a folder of the prefix,
# so no test reaches the real home through them.
prefix=$1
shift
unset LANGUAGE
export LC_ALL=C.UTF-8 HOME="$prefix/home"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$HOME"
if wineserver -p10 </dev/null >/dev/null 2>&1; then
  # A new server: Wine's services start with the first program and would
  # inherit its outputs, keeping the test's pipes open until they end. Start
  # them here, with no outputs of the test's.
  wine cmd /c rem </dev/null >/dev/null 2>&1
fi
exec wine "$@"
