#!/usr/bin/env bash
# Builds the suite, the reference kesh and the bench programs (Release) and
# times the four benchmarks with hyperfine, printing medians and ratios.
#
#   bash bench/run.sh [suite|capture|hook|stress|jail]...   (default: all five)
#   taskset -c 0,1 bash bench/run.sh suite                    (the suite's on 2 cores)
#
# Environment:
#   KESH_BENCH_BUILD   build directory (default: build-bench)
#   KESH_BENCH_QUICK   set to 1 for few runs (a smoke test, not figures)
#   KESH_BENCH_MIB     MiB per stream for the capture benchmark (default 256)
#   KESH_BENCH_PERCHES, KESH_BENCH_MESSAGES
#                      the keshery for the hook-check benchmark (default
#                      1000 perches with 10 pending messages each)
# Needs hyperfine, jq and GNU time (Debian packages hyperfine, jq, time);
# strace, when installed, counts the syncs of a hand-over.
#
# The machine may be shared: every comparison runs its commands in several
# rounds, one hyperfine run each, so that a change of load falls on all of
# them alike; a median pools the runs of all rounds, and the medians of the
# single rounds are printed beside it to show the noise.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${KESH_BENCH_BUILD:-build-bench}
quick=${KESH_BENCH_QUICK:-0}
mib=${KESH_BENCH_MIB:-256}
perches=${KESH_BENCH_PERCHES:-1000}
messages=${KESH_BENCH_MESSAGES:-10}
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(suite capture hook stress jail)

# Every missing tool is named at once, with the one line that installs them.
missing=()
command -v hyperfine >/dev/null || missing+=(hyperfine)
command -v jq >/dev/null || missing+=(jq)
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  as_root=""
  [ "$(id -u)" -eq 0 ] || as_root="sudo "
  echo "bench/run.sh needs ${missing[*]}; install with: ${as_root}apt-get install -y ${missing[*]}" >&2
  exit 1
fi

# ------------------------------------------------------------------ build
# Without the tests: the bench needs none of them.
configure=(-S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
cmake "${configure[@]}" >/dev/null
cmake --build "$build" -j2 --target kesh-e2e kesh kesh_bench_bare kesh_bench_floor kesh_bench_blast kesh_bench_capture \
  kesh_bench_keshery >/dev/null

suite=$root/$build/kesh-e2e
kesh=$root/$build/kesh/kesh
bench=$root/$build/bench
results=$root/$build/bench-results
rm -rf "$results"
mkdir -p "$results"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kesh-bench.XXXXXX")
leftovers=("$scratch")  # removed on every way out
trap 'rm -rf "${leftovers[@]}"' EXIT

if [ "$quick" = 1 ]; then
  rounds_suite=1 runs_suite=3 rounds_capture=1 runs_capture=1 rounds_hook=1 runs_hook=3 warmup=1
  rounds_stress=1 runs_stress=1 rounds_jail=1 runs_jail=3 runs_jail_repeat=1
else
  rounds_suite=6 runs_suite=10 rounds_capture=3 runs_capture=3 rounds_hook=5 runs_hook=12 warmup=2
  rounds_stress=3 runs_stress=3 rounds_jail=4 runs_jail=15 runs_jail_repeat=4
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

# timed NAME ROUNDS HYPERFINE-ARGUMENTS...: runs hyperfine ROUNDS times and
# pools the rounds into $results/NAME.json, one entry per command in the
# given order: the median of all runs (ms), each round's median (ms) and the
# mean CPU time, user and system, of a run (ms).
timed() {
  local name=$1 rounds=$2
  shift 2
  local r
  for ((r = 1; r <= rounds; r++)); do
    hyperfine_to "$results/$name-round$r.txt" --style basic "$@" --export-json "$results/$name-round$r.json"
  done
  jq -s '
    def median: sort | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end;
    [.[].results[]] as $all
    | [.[0].results[].command]
    | map(. as $c | [$all[] | select(.command == $c)] as $rs
          | {command: $c,
             median: ([$rs[].times[]] | median * 1000),
             rounds: [$rs[].median * 1000],
             cpu: ([$rs[] | .user + .system] | add / length * 1000)})' \
    "$results/$name"-round*.json >"$results/$name.json"
}

# Prints the pooled figures of $results/$1.json, one command a line, with the
# text $2 taken out of the command lines.
report() {
  jq -r --arg cut "$2" '.[] |
    [.median, (.rounds | map(. * 10 | round / 10 | tostring) | join(" ")), .cpu, (.command | split($cut) | join(""))]
    | @tsv' "$results/$1.json" |
    awk -F'\t' '{ printf "  %8.2f ms  (rounds: %s; CPU %.1f ms)  %s\n", $1, $2, $3, $4 }'
}

# The pooled median of the command $2 in $results/$1.json.
median_of() { jq -r --arg c "$2" '.[] | select(.command == $c) | .median' "$results/$1.json"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -r)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
changed=$(git status --porcelain --untracked-files=no 2>/dev/null | cut -c4- | tr '\n' ' ')
[ -z "$changed" ] || echo "changed in the work tree (and built as they are): $changed"

# ------------------------------------------------------------------ 1. suite vs bare sequence and floor
# The same --prepare before every run of every command: it lays out the bare
# sequence's homes, and the suite and the floor pay for the disk write-back
# it leaves too.
suite_vs_bare() {
  local label=$1 tmp=$2
  local homes
  homes=$(mktemp -d "$tmp/kesh-bench-homes.XXXXXX")
  leftovers+=("$homes")
  local bare="$bench/kesh_bench_bare --run $homes"
  local floor="$bench/kesh_bench_floor"
  TMPDIR=$tmp timed "suite-$label" "$rounds_suite" -N --warmup "$warmup" --runs "$runs_suite" \
    --prepare "$bench/kesh_bench_bare --prepare $homes" \
    "$suite" "$bare" "$floor" "$suite --test-threads 1"
  echo "-- suite vs bare sequence and floor, scratch homes in $tmp, on $(nproc) cores --"
  report "suite-$label" "$root/"
  local suite_ms
  suite_ms=$(median_of "suite-$label" "$suite")
  echo "  suite / bare sequence (pooled medians): $(ratio "$suite_ms" "$(median_of "suite-$label" "$bare")")"
  echo "  suite / floor (pooled medians): $(ratio "$suite_ms" "$(median_of "suite-$label" "$floor")")"
  rm -rf "$homes"
}

# ------------------------------------------------------------------ 2. capture
capture() {
  local blast=$bench/kesh_bench_blast
  local to_cat="$blast $mib 2>&1 | cat >/dev/null"
  local raw="$bench/kesh_bench_capture raw $mib"
  local hook="$bench/kesh_bench_capture hook $mib"
  timed capture "$rounds_capture" -S bash --warmup 1 --runs "$runs_capture" \
    "$to_cat" "$blast $mib 2> >(cat >/dev/null) | cat >/dev/null" "$raw" "$hook"
  echo "-- capture of $mib MiB on each of stdout and stderr, in 1 MiB writes --"
  report capture "$root/"
  awk -v m="$mib" -v c="$(median_of capture "$to_cat")" -v r="$(median_of capture "$raw")" \
    -v h="$(median_of capture "$hook")" 'BEGIN {
    printf "  throughput: | cat %.0f MiB/s, run_command %.0f MiB/s, run_hook %.0f MiB/s\n", 2*m/(c/1000), 2*m/(r/1000), 2*m/(h/1000)
    printf "  time / time of | cat (pooled medians): run_command %.2f, run_hook %.2f\n", r/c, h/c }'
  echo "  peak memory:"
  $raw | sed 's/^/    /'
  $hook | sed 's/^/    /'
  /usr/bin/time -f '    | cat: peak RSS %M KiB (of the largest process)' bash -c "$to_cat"
}

# ------------------------------------------------------------------ 3. hook-check latency
hook_latency() {
  local dir=$scratch/keshery
  local last agent session
  last=$((perches - 1))
  agent=$(printf 'agent-%04d' "$last")
  session=$(printf 'session-%04d' "$last")
  "$bench/kesh_bench_keshery" --prepare "$dir" "$perches" "$messages"
  printf '{"session_id":"%s"}' "$session" >"$dir/payload.json"
  local home=$dir/home
  # The hook finds its session in KESH_SESSION_ID, as the host sets it; it is
  # started without a shell (-N), so its time and CPU are its own. Its stdin
  # is empty then, which the session in the environment makes no matter.
  local run="$kesh hook-check"
  local reset="$bench/kesh_bench_keshery --reset $dir $agent"
  HOME=$home USERPROFILE=$home QEN_HOME=$home/.qen KESH_SESSION_ID=$session \
    timed hook-check "$rounds_hook" -N --warmup "$warmup" --runs "$runs_hook" \
    --prepare "$reset --warm" -n "warm cache, $messages pending" "$run" \
    --prepare "$reset --cold" -n "cold cache, $messages pending" "$run" \
    --prepare "$reset --warm --drained" -n "warm cache, nothing pending" "$run"
  # Too short for hyperfine's shell correction, so timed without a shell.
  timed start-up "$rounds_hook" -N --warmup "$warmup" --runs "$runs_hook" -n "kesh --help (start-up alone)" "$kesh --help"
  echo "-- hook-check of $agent, the last of $perches perches by name, $messages pending messages in each --"
  report hook-check ""
  report start-up ""
  # The disk syncs of one hand-over, and of one deliver.
  if command -v strace >/dev/null; then
    $reset --warm
    local syncs
    syncs=$(cd "$dir" && HOME=$home USERPROFILE=$home QEN_HOME=$home/.qen KESH_SESSION_ID=$session \
      strace -f -e trace=fsync,fdatasync -o "$results/syncs.txt" "$kesh" hook-check </dev/null >/dev/null &&
      grep -c sync "$results/syncs.txt")
    echo "  disk syncs of one hand-over (warm, $messages pending): $syncs"
    syncs=$(HOME=$home USERPROFILE=$home QEN_HOME=$home/.qen strace -f -e trace=fsync,fdatasync \
      -o "$results/syncs.txt" "$kesh" deliver "$agent" bench <<<"one more" >/dev/null && grep -c sync "$results/syncs.txt")
    echo "  disk syncs of one deliver: $syncs"
  fi
}

# ------------------------------------------------------------------ 4. stress table
# The four stress checks against the reference kesh, alone and at scale 2:
# the target is under 10 s for the table on two cores.
stress_table() {
  timed stress "$rounds_stress" -N --warmup 1 --runs "$runs_stress" \
    "$suite --stress stress_" "$suite --stress stress_ --stress-scale 2"
  echo "-- the stress table against the reference kesh --"
  report stress "$root/"
}

# ------------------------------------------------------------------ 5. the jail
# The suite with every tool run jailed (the default where the kernel has
# Landlock) against the same with --sandbox off, one shot and --repeat 100:
# the target is at most 1.05.
jail_cost() {
  timed jail "$rounds_jail" -N --warmup "$warmup" --runs "$runs_jail" "$suite" "$suite --sandbox off"
  timed jail-repeat "$rounds_jail" -N --warmup 1 --runs "$runs_jail_repeat" \
    "$suite --repeat 100" "$suite --sandbox off --repeat 100"
  echo "-- jailed vs --sandbox off --"
  "$suite" 2>/dev/null | sed -n "s/^jail: /  jail: /p" || true
  report jail "$root/"
  report jail-repeat "$root/"
  echo "  jailed / off, one shot: $(ratio "$(median_of jail "$suite")" "$(median_of jail "$suite --sandbox off")")"
  echo "  jailed / off, --repeat 100: $(ratio "$(median_of jail-repeat "$suite --repeat 100")" \
    "$(median_of jail-repeat "$suite --sandbox off --repeat 100")")"
}

for part in "${parts[@]}"; do
  case $part in
  suite)
    suite_vs_bare "$(basename "${TMPDIR:-/tmp}")" "${TMPDIR:-/tmp}"
    # The same on a memory file system, where no fsync waits for a disk.
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then suite_vs_bare shm /dev/shm; fi
    ;;
  capture) capture ;;
  hook) hook_latency ;;
  stress) stress_table ;;
  jail) jail_cost ;;
  *) echo "unknown part '$part': use suite, capture, hook, stress or jail" >&2; exit 2 ;;
  esac
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "hyperfine's reports and JSON: $build/bench-results/"
