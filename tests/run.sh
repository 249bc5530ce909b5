#!/usr/bin/env bash
# The project's own tests, as CI runs them: installs what is missing, then runs
# each stage (a CMake workflow: configure, build, test) one after another,
# saying when each starts and ends, and closes with a table of the stages:
# the build with warnings as errors, the same under ASan+UBSan and TSan, the
# portable POSIX build (the code macOS and the BSDs run) built by Clang 19 with
# its C++ library under ASan+UBSan, the Windows build under Wine, and the macOS
# cross builds for Intel and Apple silicon, checked from outside, the static
# musl build with every test run natively, and the 64-bit ARM build whose
# suite and reference kesh run under qemu-user (the seven cases and the stress
# checks). The portable
# build by GCC (the `portable` preset) is left out of CI: it runs the same code
# and tests as the Clang 19 stage, and CI must end within 90 minutes.
#
#   bash tests/run.sh            all of CI, every stage below
#   bash tests/run.sh quick      the default workflow only: one build, no sanitizers
#   bash tests/run.sh windows    the Windows workflow only
#   bash tests/run.sh macos      the two macOS cross builds only
#   bash tests/run.sh clang19    the Clang 19 and libc++ workflow only
#   bash tests/run.sh musl       the musl workflow only
#   bash tests/run.sh arm64      the 64-bit ARM workflow only
#
# Each stage's whole output is shown and kept in logs/<stage>.log; a failed
# test's own output is shown as it fails, and kept by CTest in
# <build directory>/Testing/Temporary/LastTest.log. A failed stage does not
# stop the others; the exit status is 1 when any failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# The stages of each selection, one line each: the stage's name, then its workflow preset.
stages_all=(
  "linux       ci"
  "asan-ubsan  ci-asan"
  "tsan        ci-tsan"
  "clang19     ci-clang19-libcxx"
  "windows     ci-windows"
  "macos-x86   ci-macos-x86_64"
  "macos-arm   ci-macos-aarch64"
  "musl        ci-musl"
  "arm64       ci-arm64"
)
stages_quick=("default     default")
stages_windows=("windows     windows")
stages_macos=("macos-x86   macos-x86_64" "macos-arm   macos-aarch64")
stages_clang19=("clang19     clang19-libcxx")
stages_musl=("musl        musl")
stages_arm64=("arm64       arm64")

selection=${1:-all}
case "$selection" in
  all) prerequisites=(--windows --macos --clang19 --musl --arm64); stages=("${stages_all[@]}") ;;
  quick) prerequisites=(); stages=("${stages_quick[@]}") ;;
  windows) prerequisites=(--windows); stages=("${stages_windows[@]}") ;;
  macos) prerequisites=(--macos); stages=("${stages_macos[@]}") ;;
  clang19) prerequisites=(--clang19); stages=("${stages_clang19[@]}") ;;
  musl) prerequisites=(--musl); stages=("${stages_musl[@]}") ;;
  arm64) prerequisites=(--arm64); stages=("${stages_arm64[@]}") ;;
  *) echo "usage: bash tests/run.sh [quick|windows|macos|clang19|musl|arm64]" >&2; exit 2 ;;
esac

bash scripts/install-prerequisites.sh "${prerequisites[@]}" || exit 1
mkdir -p logs

# 75 seconds as "1m15s".
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

names=() results=() times=()
failed=0
for stage in "${stages[@]}"; do
  read -r name preset <<<"$stage"
  log="logs/$name.log"
  echo "==> $(date -u +%H:%M:%S) stage $name started: cmake --workflow --preset $preset (log: $log)"
  started=$SECONDS
  cmake --workflow --preset "$preset" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  elapsed=$((SECONDS - started))
  if [ "$status" -eq 0 ]; then result=passed; else result="FAILED ($status)"; failed=1; fi
  echo "<== $(date -u +%H:%M:%S) stage $name $result in $(duration "$elapsed")"
  names+=("$name") results+=("$result") times+=("$(duration "$elapsed")")
done

echo
printf '%-12s %-12s %-9s %s\n' stage result time log
for i in "${!names[@]}"; do
  printf '%-12s %-12s %-9s %s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}" "logs/${names[$i]}.log"
done
exit "$failed"
