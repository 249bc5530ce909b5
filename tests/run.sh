#!/usr/bin/env bash
# The project's own tests, as CI runs them: installs what is missing, then
# runs the ci workflow, which builds with warnings as errors, runs the tests
# and the whole suite, and then runs the same under ASan+UBSan, under TSan, and
# in the portable POSIX build (the code macOS and the BSDs run).
#
#   bash tests/run.sh            all of it
#   bash tests/run.sh quick      the default workflow only: one build, no sanitizers
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-prerequisites.sh
case "${1:-all}" in
  all) exec cmake --workflow --preset ci ;;
  quick) exec cmake --workflow --preset default ;;
  *) echo "usage: bash tests/run.sh [quick]" >&2; exit 2 ;;
esac
