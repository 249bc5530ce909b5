#!/usr/bin/env bash
# Builds the suite, the reference kesh and the bench programs (Release) and
# times the three benchmarks with hyperfine, printing medians and ratios.
#
#   bash bench/run.sh [suite|capture|hook]...   (default: all three)
#
# Environment:
#   KESH_BENCH_BUILD   build directory (default: build-bench)
#   KESH_BENCH_QUICK   set to 1 for few runs (a smoke test, not figures)
#   KESH_BENCH_MIB     MiB per stream for the capture benchmark (default 256)
#   KESH_BENCH_PERCHES, KESH_BENCH_MESSAGES
#                      the keshery for the hook-check benchmark (default
#                      1000 perches with 10 pending messages each)
# Needs hyperfine and jq (Debian packages of the same names).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${KESH_BENCH_BUILD:-build-bench}
quick=${KESH_BENCH_QUICK:-0}
mib=${KESH_BENCH_MIB:-256}
perches=${KESH_BENCH_PERCHES:-1000}
messages=${KESH_BENCH_MESSAGES:-10}
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(suite capture hook)

for tool in hyperfine jq; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh needs $tool: apt-get install -y $tool" >&2; exit 1; }
done

# ------------------------------------------------------------------ build
# Without the tests: the bench needs none of them, and their build is not its business.
configure=(-S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
if ! grep -Eq '^[[:space:]]*add_subdirectory\(bench\)' CMakeLists.txt; then
  configure+=("-DCMAKE_PROJECT_INCLUDE=$root/bench/attach.cmake")
fi
cmake "${configure[@]}" >/dev/null
cmake --build "$build" -j2 --target kesh-e2e kesh kesh_bench_bare kesh_bench_blast kesh_bench_capture \
  kesh_bench_keshery >/dev/null

suite=$root/$build/kesh-e2e
kesh=$root/$build/kesh/kesh
bench=$root/$build/bench
results=$root/$build/bench-results
mkdir -p "$results"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kesh-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if [ "$quick" = 1 ]; then
  runs_suite=5; runs_capture=2; runs_hook=5; warmup=1
else
  runs_suite=60; runs_capture=10; runs_hook=60; warmup=5
fi

# Runs hyperfine with its report going to the file $1; shows the report if it fails.
hyperfine_to() {
  local report=$1
  shift
  if ! hyperfine "$@" >"$report" 2>&1; then
    cat "$report" >&2
    exit 1
  fi
}

# Prints "median_ms<TAB>command" for each result of a hyperfine JSON export.
medians() { jq -r '.results[] | [(.median * 1000 * 100 | round / 100), .command] | @tsv' "$1"; }
median_of() { jq -r --arg c "$2" '.results[] | select(.command == $c) | .median * 1000 * 100 | round / 100' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- 2>/dev/null || echo ' (work tree differs)')"

# ------------------------------------------------------------------ 1. suite vs bare sequence
# One hyperfine run, one --prepare for every command: it lays out the bare
# sequence's homes, and the suite pays the same disk write-back after it.
suite_vs_bare() {
  local label=$1 tmp=$2
  local homes
  homes=$(mktemp -d "$tmp/kesh-bench-homes.XXXXXX")
  local json=$results/suite-$label.json
  TMPDIR=$tmp hyperfine_to "$results/suite-$label.txt" -N --style basic --warmup "$warmup" --runs "$runs_suite" \
    --prepare "$bench/kesh_bench_bare --prepare $homes" \
    "$suite" "$bench/kesh_bench_bare --run $homes" "bash $homes/sequence.sh" "$suite --test-threads 1" \
    --export-json "$json"
  local s b
  s=$(median_of "$json" "$suite")
  b=$(median_of "$json" "$bench/kesh_bench_bare --run $homes")
  echo "-- suite vs bare sequence, scratch homes in $tmp ($label) --"
  medians "$json" | sed "s|$root/||g; s|$tmp|\$TMPDIR|g" | awk -F'\t' '{ printf "  %8.2f ms  %s\n", $1, $2 }'
  echo "  suite / bare sequence (medians): $(ratio "$s" "$b")"
  rm -rf "$homes"
}

# ------------------------------------------------------------------ 2. capture
capture() {
  local json=$results/capture.json
  local blast=$bench/kesh_bench_blast
  hyperfine_to "$results/capture.txt" -S bash --style basic --warmup 1 --runs "$runs_capture" \
    "$blast $mib 2>&1 | cat >/dev/null" \
    "$blast $mib 2> >(cat >/dev/null) | cat >/dev/null" \
    "$bench/kesh_bench_capture raw $mib" \
    "$bench/kesh_bench_capture hook $mib" \
    --export-json "$json"
  local cat1 raw hook
  cat1=$(median_of "$json" "$blast $mib 2>&1 | cat >/dev/null")
  raw=$(median_of "$json" "$bench/kesh_bench_capture raw $mib")
  hook=$(median_of "$json" "$bench/kesh_bench_capture hook $mib")
  echo "-- capture of $mib MiB on each of stdout and stderr --"
  medians "$json" | sed "s|$root/||g" | awk -F'\t' '{ printf "  %9.2f ms  %s\n", $1, $2 }'
  awk -v m="$mib" -v c="$cat1" -v r="$raw" -v h="$hook" 'BEGIN {
    printf "  throughput: cat %.0f MiB/s, run_command %.0f MiB/s, run_hook %.0f MiB/s\n", 2*m/(c/1000), 2*m/(r/1000), 2*m/(h/1000)
    printf "  run_command / cat: %.2f; run_hook / cat: %.2f (times, medians)\n", r/c, h/c }'
  echo "  peak memory:"
  "$bench/kesh_bench_capture" raw "$mib" | sed 's/^/    /'
  "$bench/kesh_bench_capture" hook "$mib" | sed 's/^/    /'
  /usr/bin/time -f '    cat pipeline: peak RSS %M KiB (the largest process)' bash -c "$blast $mib 2>&1 | cat >/dev/null"
}

# ------------------------------------------------------------------ 3. hook-check latency
hook_latency() {
  local dir=$scratch/keshery
  local json=$results/hook-check.json
  local last agent session
  last=$((perches - 1))
  agent=$(printf 'agent-%04d' "$last")
  session=$(printf 'session-%04d' "$last")
  "$bench/kesh_bench_keshery" --prepare "$dir" "$perches" "$messages"
  printf '{"session_id":"%s"}' "$session" >"$dir/payload.json"
  local home=$dir/home
  # The hook runs as the host runs it: the session in the environment and the
  # payload on stdin. hyperfine's shell does the redirection, and hyperfine
  # subtracts the shell's own start-up.
  local run="HOME=$home USERPROFILE=$home QEN_HOME=$home/.qen KESH_SESSION_ID=$session $kesh hook-check <$dir/payload.json"
  hyperfine_to "$results/hook-check.txt" --style basic --warmup "$warmup" --runs "$runs_hook" \
    --prepare "$bench/kesh_bench_keshery --reset $dir $agent --warm" -n "warm cache, $messages pending" "$run" \
    --prepare "$bench/kesh_bench_keshery --reset $dir $agent --cold" -n "cold cache, $messages pending" "$run" \
    --prepare "$bench/kesh_bench_keshery --reset $dir $agent --warm --drained" -n "warm cache, nothing pending" "$run" \
    --export-json "$json"
  # Too short for hyperfine's shell correction, so timed without a shell.
  hyperfine_to "$results/start-up.txt" -N --style basic --warmup "$warmup" --runs "$runs_hook" \
    -n "kesh --help (start-up alone)" "$kesh --help" --export-json "$results/start-up.json"
  echo "-- hook-check of $agent among $perches perches, $messages messages each --"
  medians "$json" | awk -F'\t' '{ printf "  %8.2f ms  %s\n", $1, $2 }'
  medians "$results/start-up.json" | awk -F'\t' '{ printf "  %8.2f ms  %s\n", $1, $2 }'
}

for part in "${parts[@]}"; do
  case $part in
  suite)
    suite_vs_bare "$(basename "${TMPDIR:-/tmp}")" "${TMPDIR:-/tmp}"
    # The same on a memory file system, where no fsync waits for the disk.
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then suite_vs_bare shm /dev/shm; fi
    ;;
  capture) capture ;;
  hook) hook_latency ;;
  *) echo "unknown part '$part': use suite, capture or hook" >&2; exit 2 ;;
  esac
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "hyperfine's own output and JSON: $build/bench-results/"
