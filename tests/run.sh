#!/usr/bin/env bash
# The project's own tests, as CI runs them: installs what is missing, then
# runs the ci workflow, which builds with warnings as errors, runs the tests
# and the whole suite, and then runs the same under ASan+UBSan, under TSan, and
# in the portable POSIX build (the code macOS and the BSDs run), the same with
# Clang 19 and its C++ library, cross-builds the Windows programs and runs
# their tests under Wine, and finally cross-builds the macOS programs for
# Intel and Apple silicon and checks them from outside.
#
#   bash tests/run.sh            all of it
#   bash tests/run.sh quick      the default workflow only: one build, no sanitizers
#   bash tests/run.sh windows    the Windows workflow only
#   bash tests/run.sh macos      the two macOS cross builds only
#   bash tests/run.sh clang19    the Clang 19 and libc++ workflow only
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-all}" in
  all) bash scripts/install-prerequisites.sh --windows --macos --clang19; exec cmake --workflow --preset ci ;;
  quick) bash scripts/install-prerequisites.sh; exec cmake --workflow --preset default ;;
  windows) bash scripts/install-prerequisites.sh --windows; exec cmake --workflow --preset windows ;;
  macos) bash scripts/install-prerequisites.sh --macos
         cmake --workflow --preset macos-x86_64; exec cmake --workflow --preset macos-aarch64 ;;
  clang19) bash scripts/install-prerequisites.sh --clang19; exec cmake --workflow --preset clang19-libcxx ;;
  *) echo "usage: bash tests/run.sh [quick|windows|macos|clang19]" >&2; exit 2 ;;
esac
