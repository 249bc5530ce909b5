#!/usr/bin/env bash
# The project's own tests, as CI runs them: installs what is missing, then runs
# each stage (a CMake workflow: configure, build, test) one after another,
# saying when each starts and ends, and closes with a table of the stages.
#
#   bash tests/run.sh            all of CI: warnings as errors, then ASan+UBSan,
#                                TSan, the portable POSIX build (the code macOS
#                                and the BSDs run) and the Windows build under Wine
#   bash tests/run.sh quick      the default workflow only: one build, no sanitizers
#   bash tests/run.sh windows    the Windows workflow only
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
  "portable    ci-portable"
  "windows     ci-windows"
)
stages_quick=("default     default")
stages_windows=("windows     windows")

selection=${1:-all}
case "$selection" in
  all) prerequisites=(--windows); stages=("${stages_all[@]}") ;;
  quick) prerequisites=(); stages=("${stages_quick[@]}") ;;
  windows) prerequisites=(--windows); stages=("${stages_windows[@]}") ;;
  *) echo "usage: bash tests/run.sh [quick|windows]" >&2; exit 2 ;;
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
