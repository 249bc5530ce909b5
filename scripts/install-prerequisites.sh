#!/usr/bin/env bash
# Installs what building and testing the suite needs from Debian's packages,
# and only what is missing: as root, or through sudo where it exists and the
# user may use it. The package lists are updated first when they are missing
# or more than a day old. Without a way to root, it says in one line what to
# run as root.
#
#   bash scripts/install-prerequisites.sh [--bench] [--windows] [--macos] [--musl] [--arm64] [--clang19]
#
# Always: the compiler, CMake, Ninja, SQLite, nlohmann/json, GoogleTest,
# xmllint and Python (for the tests), and file and dpkg-dev (for cpack's .deb).
# With --bench, also what bench/run.sh needs; with --windows, what the Windows
# build needs on Linux: the mingw-w64 cross compiler, GoogleTest's source and
# Wine to run its tests; with --macos, what the macOS cross build needs: npm to
# fetch the Zig toolchain (scripts/fetch-zig.sh), LLVM's tools for Mach-O and
# file; with --musl, what the musl build needs: the same Zig and LLVM tools,
# and GoogleTest's source; with --arm64, Debian's cross compiler for 64-bit
# ARM Linux and qemu-user to run its programs; with --clang19, Clang 19 with
# its C++ library and sanitizer runtimes, and GoogleTest's source to build
# with them.
set -euo pipefail

packages=(g++ cmake ninja-build libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev libxml2-utils python3
          file dpkg-dev)
for option in "$@"; do
  case "$option" in
    --bench) packages+=(hyperfine jq time strace) ;;
    # ca-certificates: the Windows build fetches the SQLite source over HTTPS.
    --windows) packages+=(g++-mingw-w64-x86-64-posix googletest wine wine64 ca-certificates) ;;
    --macos) packages+=(llvm-19 file ca-certificates)
             # npm from Debian only where no npm is installed already (Debian's
             # would replace a newer one that came with Node.js).
             command -v npm >/dev/null || packages+=(npm) ;;
    --musl) packages+=(llvm-19 googletest ca-certificates)
            command -v npm >/dev/null || packages+=(npm) ;;
    --arm64) packages+=(g++-aarch64-linux-gnu qemu-user ca-certificates) ;;
    --clang19) packages+=(clang-19 libc++-19-dev libc++abi-19-dev libclang-rt-19-dev googletest) ;;
    *) echo "usage: bash scripts/install-prerequisites.sh [--bench] [--windows] [--macos] [--musl] [--arm64] [--clang19]" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

# Root, or sudo where this user may use it: asked once here, where a password
# can be typed, with sudo's own complaints kept out of the way.
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null && { sudo -n true 2>/dev/null || { [ -t 0 ] && sudo -v 2>/dev/null; }; }; then
  as_root=(sudo)
else
  echo "error: missing Debian packages; as root, run: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Lists that were never fetched (a fresh image) or are stale name versions
# the mirror no longer has.
if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -1440 -print -quit 2>/dev/null)" ]; then
  "${as_root[@]}" apt-get update -qq
fi
if ! "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  # Lists fetched today can still name a version a mirror has since dropped.
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
