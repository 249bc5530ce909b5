#!/usr/bin/env bash
# scripts/install-prerequisites.sh as users of every kind meet it: root, a user
# with sudo, a user whom sudo refuses, a user without sudo. The system's
# commands that it calls are stand-ins on the PATH that record their calls,
# so nothing is installed and no rights are needed.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-prerequisites.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# stand_in NAME BODY: a command NAME that appends its arguments to calls.log, then runs BODY.
stand_in() {
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls.log"\n%s\n' "$1" "$work" "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}

# run_as UID SUDO: runs the script with every package missing, as the user
# UID, with sudo that lets the user in (yes), refuses noisily (no) or is
# absent (none). Sets out, err, status and calls.
run_as() {
  rm -rf "${work:?}/bin" "${work:?}/calls.log"
  mkdir -p "$work/bin"
  for tool in bash sh grep find date cat; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
  stand_in id "echo $1"
  stand_in dpkg-query "exit 1"
  stand_in apt-get "exit 0"
  case "$2" in
    yes) stand_in sudo 'case "$1" in -n | -v) shift ;; esac
if [ $# -eq 0 ] || [ "$1" = true ]; then exit 0; fi
exec "$@"' ;;
    no) stand_in sudo 'echo "sudo: a password is required" >&2; echo "dev is not in the sudoers file." >&2; exit 1' ;;
    none) ;;
  esac
  out=$(PATH="$work/bin" bash "$script" 2>"$work/err" </dev/null)
  status=$?
  err=$(cat "$work/err")
  calls=$(cat "$work/calls.log" 2>/dev/null)
}

expected_line="error: missing Debian packages; as root, run: apt-get update && apt-get install -y --no-install-recommends g++ cmake ninja-build libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev libxml2-utils python3 file dpkg-dev"
for sudo in none no; do
  run_as 1000 "$sudo"
  [ "$status" -eq 1 ] || fail "without root (sudo: $sudo): exit status $status, expected 1"
  [ "$err" = "$expected_line" ] || fail "without root (sudo: $sudo): standard error was: $err"
  [ -z "$out" ] || fail "without root (sudo: $sudo): standard output was: $out"
  grep -q '^apt-get' <<<"$calls" && fail "without root (sudo: $sudo): apt-get ran: $calls"
done

for who in root sudo; do
  if [ "$who" = root ]; then run_as 0 none; else run_as 1000 yes; fi
  [ "$status" -eq 0 ] || fail "as $who: exit status $status; $err"
  grep -q '^apt-get install -y -qq --no-install-recommends g++ cmake .* file dpkg-dev$' <<<"$calls" ||
    fail "as $who: no apt-get install of every package: $calls"
done

[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures > 0))
