#!/usr/bin/env bash
# Release archives: for each target, a Release build of the suite and the
# reference kesh (build-dist/<target>), installed stripped with the README and docs/
# into kesh-e2e-<version>-<target>/ and packed into dist/ (a .tar.gz, a .zip
# for Windows), then checked where this machine can run it; dist/SHA256SUMS
# lists every archive's sum.
#
#   bash scripts/dist.sh                       every target below
#   bash scripts/dist.sh linux-arm64 ...       those targets only
#   bash scripts/dist.sh --package BUILD TARGET OUT   pack a build tree already made
#   bash scripts/dist.sh --check ARCHIVE              check one archive
#
# The checks: linux-x86_64 runs its seven cases in an empty root (a chroot
# holding only the archive, /tmp, /dev/null and /proc; needs root, and is
# skipped with a word without it); linux-arm64 runs them under qemu-user;
# windows-x86_64 under Wine; the macOS programs, which nothing here can run,
# are checked to be Mach-O for their architecture. Each says its version and
# target with --version (the macOS ones hold that text). With llvm-lipo at
# hand, macos-universal joins the two macOS builds in one archive.
#
# JOBS (default: all cores) sets the build's parallel jobs; KESH_WINE_PREFIX
# names a Wine prefix to run the Windows archive in (default: a new one).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd) || exit 1

targets_all=(linux-x86_64 linux-arm64 macos-x86_64 macos-arm64 windows-x86_64)

# The toolchain file of each target (the Linux x86-64 archive is the static
# musl build, which no C library of the user's system can break).
toolchain_of() {
  case "$1" in
    linux-x86_64) echo cmake/toolchains/zig-linux-musl-x86_64.cmake ;;
    linux-arm64) echo cmake/toolchains/linux-aarch64-gnu.cmake ;;
    macos-x86_64) echo cmake/toolchains/zig-macos-x86_64.cmake ;;
    macos-arm64) echo cmake/toolchains/zig-macos-aarch64.cmake ;;
    windows-x86_64) echo cmake/toolchains/mingw-w64-x86_64.cmake ;;
    *) return 1 ;;
  esac
}

version() { sed -n 's/^project(kesh_e2e VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt"; }

say() { echo "dist: $*"; }
fail() { echo "dist: FAILED: $*" >&2; return 1; }

# package BUILD TARGET OUT: installs BUILD stripped, with the README and docs/, and packs
# it into OUT/kesh-e2e-<version>-<target>.tar.gz (.zip for Windows).
package() {
  local build=$1 target=$2 out=$3 name stage
  name="kesh-e2e-$(version)-$target"
  stage=$(mktemp -d) || return 1
  mkdir -p "$out" || return 1
  if ! cmake --install "$build" --prefix "$stage/$name" --strip >"$stage/install.log" 2>&1; then
    fail "cmake --install $build: $(cat "$stage/install.log")"
    rm -rf "$stage"
    return 1
  fi
  if [[ $target == macos-* ]]; then
    # CMake strips Mach-O programs with Apple's flags (-u -r), which llvm-strip
    # refuses (and CMake does not say so): they are stripped here. llvm-strip
    # renews the ad-hoc code signature that Apple silicon requires.
    local program
    for program in bin/kesh-e2e libexec/kesh-e2e/kesh; do
      "$(strip_tool)" "$stage/$name/$program" || { fail "stripping $program"; rm -rf "$stage"; return 1; }
    done
  fi
  cp "$root/README.md" "$stage/$name/README.md" && cp -R "$root/docs" "$stage/$name/docs"
  rm -f "$out/$name".*
  if [[ $target == windows-* ]]; then
    # A zip's times begin in 1980.
    (cd "$stage" && cmake -E tar cf "$out/$name.zip" --format=zip "--mtime=1980-01-01 00:00:00 UTC" "$name")
  else
    tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -czf "$out/$name.tar.gz" "$name"
  fi
  local status=$?
  rm -rf "$stage"
  [ "$status" -eq 0 ] || { rm -f "$out/$name".*; fail "packing $name"; }
}

# expect_passes OUTPUT WHAT: the output is a passing run of the seven cases.
expect_passes() {
  grep -q "^test result: ok\. 7 passed; 0 failed" <<<"$1" || fail "$2 did not pass 7 of 7: $1"
}

# expect_version TEXT WHAT TARGET: --version's first line names the version and target.
expect_version() {
  [ "$(head -n 1 <<<"$1" | tr -d '\r')" = "kesh-e2e $(version) ($3)" ] || fail "$2 --version said: $1"
}

strip_tool() { command -v llvm-strip-19 || command -v llvm-strip; }

# expect_stripped FILE...: no symbol table is left in any of them (for
# Mach-O, which file(1) does not judge: stripping again changes nothing).
expect_stripped() {
  local file copy
  for file in "$@"; do
    if file -b "$file" | grep -q "Mach-O"; then
      # Under the same name: the ad-hoc signature that llvm-strip renews names the file.
      copy=$(mktemp -d) && cp "$file" "$copy/" && "$(strip_tool)" "$copy/$(basename "$file")" &&
        cmp -s "$file" "$copy/$(basename "$file")" || { rm -rf "$copy"; fail "$file is not stripped"; return 1; }
      rm -rf "$copy"
    elif file -b "$file" | grep -q "not stripped"; then
      fail "$file is not stripped"
      return 1
    fi
  done
  return 0
}

# in_empty_root DIR: runs DIR's suite, with no option, in a root holding only
# DIR, /tmp, /dev/null and /proc: the mounts live in a mount namespace of
# their own, made here, and go with it. Its temporary directory is that /tmp,
# whatever TMPDIR says outside.
in_empty_root() {
  local unpacked=$1 name
  name=$(basename "$unpacked")
  unshare --mount --propagation private --fork sh -c '
    jail=$1 name=$2
    mkdir -p "$jail/tmp" "$jail/dev" "$jail/proc" && chmod 1777 "$jail/tmp" && : >"$jail/dev/null" &&
      mount --bind /dev/null "$jail/dev/null" && mount -t proc proc "$jail/proc" &&
      exec env TMPDIR=/tmp chroot "$jail" "/$name/bin/kesh-e2e" --color never' sh "$(dirname "$unpacked")" "$name" 2>&1
}

# check ARCHIVE: unpacks it and runs or inspects it as its target allows.
check() {
  local archive=$1 base target work dir out status
  base=$(basename "$archive")
  base=${base%.tar.gz}
  base=${base%.zip}
  target=${base#kesh-e2e-"$(version)"-}
  work=$(mktemp -d) || return 1
  if [[ $archive == *.zip ]]; then
    cmake -E chdir "$work" cmake -E tar xf "$(cd "$(dirname "$archive")" && pwd)/$(basename "$archive")" || { rm -rf "$work"; fail "unpacking $archive"; return 1; }
  else
    tar -C "$work" -xzf "$archive" || { rm -rf "$work"; fail "unpacking $archive"; return 1; }
  fi
  dir="$work/$base"
  status=0
  [ -f "$dir/README.md" ] || { fail "$base has no README.md"; status=1; }
  [ -f "$dir/docs/reports.md" ] || { fail "$base has no docs/ beside its README"; status=1; }
  case "$target" in
    linux-x86_64)
      expect_stripped "$dir/bin/kesh-e2e" "$dir/libexec/kesh-e2e/kesh" || status=1
      expect_version "$("$dir/bin/kesh-e2e" --version 2>&1)" "$base" "$target" || status=1
      if [ "$(id -u)" -ne 0 ]; then
        say "$base: the empty-root run needs root; skipped"
      elif ! unshare --mount true 2>/dev/null; then
        say "$base: no mount namespace can be made here; the empty-root run is skipped"
      else
        out=$(in_empty_root "$dir")
        expect_passes "$out" "$base in an empty root" || status=1
      fi ;;
    linux-arm64)
      expect_stripped "$dir/bin/kesh-e2e" "$dir/libexec/kesh-e2e/kesh" || status=1
      local qemu
      qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static)
      if [ -z "$qemu" ]; then
        say "$base: qemu-user is missing; not run (bash scripts/install-prerequisites.sh --arm64)"
      else
        expect_version "$("$qemu" "$dir/bin/kesh-e2e" --version 2>&1)" "$base" "$target" || status=1
        # No binfmt handler: the suite starts its kesh through a wrapper that runs it under qemu.
        printf '#!/bin/sh\nexec %q %q "$@"\n' "$qemu" "$dir/libexec/kesh-e2e/kesh" >"$work/kesh-under-qemu"
        chmod +x "$work/kesh-under-qemu"
        out=$("$qemu" "$dir/bin/kesh-e2e" --kesh "$work/kesh-under-qemu" --color never 2>&1)
        expect_passes "$out" "$base under qemu-user" || status=1
      fi ;;
    windows-x86_64)
      expect_stripped "$dir/bin/kesh-e2e.exe" "$dir/libexec/kesh-e2e/kesh.exe" || status=1
      if ! command -v wine >/dev/null; then
        say "$base: Wine is missing; not run (bash scripts/install-prerequisites.sh --windows)"
      else
        # A Wine prefix of its own, or the one KESH_WINE_PREFIX names (a build tree's, made already).
        local prefix=${KESH_WINE_PREFIX:-$work/wine-prefix}
        out=$(/bin/sh "$root/cmake/run-under-wine.sh" "$prefix" "$dir/bin/kesh-e2e.exe" --version 2>&1)
        expect_version "$out" "$base under Wine" "$target" || status=1
        out=$(/bin/sh "$root/cmake/run-under-wine.sh" "$prefix" "$dir/bin/kesh-e2e.exe" --color never 2>&1)
        expect_passes "$out" "$base under Wine" || status=1
      fi ;;
    macos-*)
      local arch=${target#macos-} program
      [ "$arch" = universal ] && arch="x86_64.*arm64"
      for program in "$dir/bin/kesh-e2e" "$dir/libexec/kesh-e2e/kesh"; do
        file -b "$program" | grep -Eq "Mach-O.*($arch)" || { fail "$program is not Mach-O for $arch: $(file -b "$program")"; status=1; }
      done
      expect_stripped "$dir/bin/kesh-e2e" "$dir/libexec/kesh-e2e/kesh" || status=1
      local named
      for named in ${target/universal/x86_64 macos-arm64}; do
        grep -aq "${named#macos-}" "$dir/bin/kesh-e2e" && grep -aq "macos-${named#macos-}" "$dir/bin/kesh-e2e" ||
          { fail "$base's suite does not name its target $named"; status=1; }
      done ;;
    *) fail "$archive: unknown target $target"; status=1 ;;
  esac
  rm -rf "$work"
  [ "$status" -eq 0 ] && say "$base: checked"
  return "$status"
}

# build TARGET: a Release build of what the archive holds, in build-dist/TARGET.
build() {
  local target=$1 toolchain dir
  toolchain=$(toolchain_of "$target") || { fail "unknown target $target (known: ${targets_all[*]})"; return 1; }
  dir="$root/build-dist/$target"
  say "building $target in $dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        --toolchain "$root/$toolchain" >"$dir.configure.log" 2>&1 ||
    { fail "configuring $target: see $dir.configure.log"; return 1; }
  cmake --build "$dir" --target kesh-e2e-installed kesh -j "${JOBS:-$(nproc)}" >"$dir.build.log" 2>&1 ||
    { fail "building $target: see $dir.build.log"; return 1; }
}

# universal: one archive whose programs hold both macOS builds.
universal() {
  local lipo name stage x86 arm program
  lipo=$(command -v llvm-lipo-19 || command -v llvm-lipo || command -v lipo) || {
    say "no lipo here (llvm-19 has llvm-lipo-19): no macos-universal archive"; return 0; }
  name="kesh-e2e-$(version)-macos-universal"
  stage=$(mktemp -d) || return 1
  x86="$root/dist/kesh-e2e-$(version)-macos-x86_64.tar.gz"
  arm="$root/dist/kesh-e2e-$(version)-macos-arm64.tar.gz"
  tar -C "$stage" -xzf "$x86" && tar -C "$stage" -xzf "$arm" || { rm -rf "$stage"; fail "unpacking the macOS archives"; return 1; }
  mkdir -p "$stage/$name/bin" "$stage/$name/libexec/kesh-e2e"
  cp "$root/README.md" "$stage/$name/README.md" && cp -R "$root/docs" "$stage/$name/docs"
  for program in bin/kesh-e2e libexec/kesh-e2e/kesh; do
    "$lipo" -create "$stage/kesh-e2e-$(version)-macos-x86_64/$program" "$stage/kesh-e2e-$(version)-macos-arm64/$program" \
            -output "$stage/$name/$program" || { rm -rf "$stage"; fail "lipo $program"; return 1; }
  done
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -czf "$root/dist/$name.tar.gz" "$name"
  local status=$?
  rm -rf "$stage"
  [ "$status" -eq 0 ] || fail "packing $name"
}

case "${1:-}" in
  --package) [ $# -eq 4 ] || { echo "usage: bash scripts/dist.sh --package BUILD TARGET OUT" >&2; exit 2; }
             package "$2" "$3" "$4"; exit ;;
  --check) [ $# -eq 2 ] || { echo "usage: bash scripts/dist.sh --check ARCHIVE" >&2; exit 2; }
           check "$2"; exit ;;
  -*) echo "usage: bash scripts/dist.sh [--package BUILD TARGET OUT | --check ARCHIVE | TARGET...]" >&2; exit 2 ;;
esac

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${targets_all[@]}")
prerequisites=()
for target in "${targets[@]}"; do
  case "$target" in
    linux-x86_64) prerequisites+=(--musl) ;;
    linux-arm64) prerequisites+=(--arm64) ;;
    macos-*) prerequisites+=(--macos) ;;
    windows-*) prerequisites+=(--windows) ;;
  esac
done
bash "$root/scripts/install-prerequisites.sh" "${prerequisites[@]}" || exit 1

mkdir -p "$root/dist" "$root/build-dist"
failed=0
made=()
for target in "${targets[@]}"; do
  if build "$target" && package "$root/build-dist/$target" "$target" "$root/dist"; then
    made+=("$target")
  else
    failed=1
  fi
done
if [[ " ${made[*]} " == *" macos-x86_64 "* && " ${made[*]} " == *" macos-arm64 "* ]]; then
  universal || failed=1
fi

(cd "$root/dist" && rm -f SHA256SUMS && sha256sum kesh-e2e-"$(version)"-*.tar.gz kesh-e2e-"$(version)"-*.zip 2>/dev/null >SHA256SUMS)
for archive in "$root"/dist/kesh-e2e-"$(version)"-*; do
  check "$archive" || failed=1
done
echo
(cd "$root/dist" && ls -l --block-size=K kesh-e2e-* && sha256sum --check --quiet SHA256SUMS && echo "SHA256SUMS: every sum matches") ||
  failed=1
exit "$failed"
