#!/usr/bin/env bash
# archive_test.sh BUILD_DIR TARGET: the release archive made from this build
# tree (scripts/dist.sh --package) holds the stripped suite, its kesh, the
# README and docs/, and passes the checks scripts/dist.sh makes of a release:
# the Linux archive runs its seven cases in an empty root, the Windows one
# under Wine.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd) || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$root/scripts/dist.sh" --package "$1" "$2" "$work" || exit 1
archive=$(find "$work" -maxdepth 1 -name "kesh-e2e-*-$2.*" -print -quit)
[ -n "$archive" ] || { echo "FAILED: no archive for $2 in $work"; exit 1; }
bash "$root/scripts/dist.sh" --check "$archive"
