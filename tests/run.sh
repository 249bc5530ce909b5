#!/usr/bin/env bash
# The project's own tests, as CI runs them: installs what is missing, then
# runs the ci workflow, which builds with warnings as errors, runs the tests
# and the whole suite, and then runs the same under ASan+UBSan, under TSan, and
# in the portable POSIX build (the code macOS and the BSDs run), and finally
# cross-builds the Windows programs and runs their tests under Wine.
#
#   bash tests/run.sh            all of it
#   bash tests/run.sh quick      the default workflow only: one build, no sanitizers
#   bash tests/run.sh windows    the Windows workflow only
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-all}" in
  all) bash scripts/install-prerequisites.sh --windows; exec cmake --workflow --preset ci ;;
  quick) bash scripts/install-prerequisites.sh; exec cmake --workflow --preset default ;;
  windows) bash scripts/install-prerequisites.sh --windows; exec cmake --workflow --preset windows ;;
  *) echo "usage: bash tests/run.sh [quick|windows]" >&2; exit 2 ;;
esac
