#!/usr/bin/env bash
# install_test.sh BUILD_DIR: the installed suite checks the reference kesh
# installed beside it, whatever the prefix, after the install is moved whole,
# and from the .deb (whose programs are stripped); and with that kesh gone it
# says so before any case.
set -uo pipefail
build=$(cd "$1" && pwd) || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# passes_all SUITE WHAT: the suite, run with no option, passes its seven cases.
passes_all() {
  local out status
  out=$("$1" --color never 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || ! grep -q "^test result: ok\. 7 passed; 0 failed" <<<"$out"; then
    fail "$2: exit status $status, output: $out"
  fi
  grep -q "^running 7 tests against $3\$" <<<"$out" || fail "$2: not run against $3: $out"
}

cmake --install "$build" --prefix "$work/opt/kt" >/dev/null || fail "cmake --install failed"
passes_all "$work/opt/kt/bin/kesh-e2e" "installed under $work/opt/kt" "$work/opt/kt/libexec/kesh-e2e/kesh"

mv "$work/opt/kt" "$work/moved"
passes_all "$work/moved/bin/kesh-e2e" "moved to $work/moved" "$work/moved/libexec/kesh-e2e/kesh"
# Started through a link elsewhere, it still finds the kesh beside its own file.
ln -s "$work/moved/bin/kesh-e2e" "$work/link"
passes_all "$work/link" "started through a link" "$work/moved/libexec/kesh-e2e/kesh"

version=$("$work/moved/bin/kesh-e2e" --version)
[ "$version" = "kesh-e2e $(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake") (linux-$(uname -m))
checks by default: $work/moved/libexec/kesh-e2e/kesh
jail: ${version##*jail: }" ] || fail "--version said: $version"
case "$version" in *"jail: "?*) ;; *) fail "--version names no jail: $version" ;; esac

rm "$work/moved/libexec/kesh-e2e/kesh"
out=$("$work/moved/bin/kesh-e2e" 2>&1)
status=$?
[ "$status" -eq 101 ] || fail "without its kesh: exit status $status"
# Each case fails at its start of the missing kesh, in the start failure's words.
for start in "failed to spawn hook-check: cannot start $work/moved/libexec/kesh-e2e/kesh: No such file or directory" \
  "failed to spawn hook-idle: cannot start $work/moved/libexec/kesh-e2e/kesh: No such file or directory" \
  "deliver failed: cannot start $work/moved/libexec/kesh-e2e/kesh: No such file or directory"; do
  grep -qF "$start" <<<"$out" || fail "without its kesh, no \"$start\": $out"
done
grep -q "^test result: FAILED. 0 passed; 7 failed;" <<<"$out" || fail "without its kesh: $out"

# The package installs under /usr; unpacked anywhere, it finds its kesh the same way.
if (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1); then
  deb=$(ls "$work"/*.deb)
  contents=$(dpkg-deb -c "$deb")
  grep -q '\./usr/bin/kesh-e2e$' <<<"$contents" || fail "the package does not install /usr/bin/kesh-e2e: $contents"
  grep -q '\./usr/libexec/kesh-e2e/kesh$' <<<"$contents" || fail "the package does not install /usr/libexec/kesh-e2e/kesh"
  dpkg-deb -x "$deb" "$work/root"
  for program in "$work/root/usr/bin/kesh-e2e" "$work/root/usr/libexec/kesh-e2e/kesh"; do
    file -b "$program" | grep -q "not stripped" && fail "the package ships $program unstripped"
  done
  passes_all "$work/root/usr/bin/kesh-e2e" "unpacked from the .deb" "$work/root/usr/libexec/kesh-e2e/kesh"
else
  fail "cpack failed: $(cat "$work/cpack.log")"
fi

[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures > 0))
