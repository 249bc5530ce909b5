#!/usr/bin/env bash
# From a fresh clone: installs what is missing, builds the suite and the
# reference kesh (the default preset, in build/), and runs the suite. Any
# arguments go to the suite, e.g. --kesh PATH or a name filter.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-prerequisites.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kesh-e2e
exec ./build/kesh-e2e "$@"
