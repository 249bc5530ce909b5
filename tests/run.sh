#!/usr/bin/env bash
# Builds and runs the project's own tests: a warnings-as-errors build with the
# full suite run against the reference kesh, then the same tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
# Usage: bash tests/run.sh [plain|asan|tsan]...   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(plain asan tsan)

run_variant() {
  local name=$1 dir=build-ci-$1; shift
  echo "=== $name: configure and build ($dir)"
  cmake -S . -B "$dir" -DKESH_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: tests"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 -LE stress
}

for variant in "${variants[@]}"; do
  case $variant in
    plain) run_variant plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
           echo "=== plain: the suite against the reference kesh"
           ./build-ci-plain/kesh-e2e ;;
    asan)  run_variant asan -DCMAKE_BUILD_TYPE=Debug "-DKESH_SANITIZE=address;undefined" ;;
    tsan)  run_variant tsan -DCMAKE_BUILD_TYPE=Debug -DKESH_SANITIZE=thread ;;
    *) echo "unknown variant '$variant': use plain, asan or tsan" >&2; exit 2 ;;
  esac
done
