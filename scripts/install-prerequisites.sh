#!/usr/bin/env bash
# Installs what building and testing the suite needs from Debian's packages,
# and only what is missing: as root, or through sudo where it exists.
#
#   bash scripts/install-prerequisites.sh [--bench] [--windows] [--macos] [--clang19]
#
# With --bench, also what bench/run.sh needs; with --windows, what the Windows
# build needs on Linux: the mingw-w64 cross compiler, GoogleTest's source and
# Wine to run its tests; with --macos, what the macOS cross build needs: npm to
# fetch the Zig toolchain (scripts/fetch-zig.sh), LLVM's tools for Mach-O and
# file; with --clang19, Clang 19 with its C++ library and sanitizer runtimes,
# and GoogleTest's source to build with them.
set -euo pipefail

packages=(g++ cmake ninja-build libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev libxml2-utils python3)
for option in "$@"; do
  case "$option" in
    --bench) packages+=(hyperfine jq time strace) ;;
    # ca-certificates: the Windows build fetches the SQLite source over HTTPS.
    --windows) packages+=(g++-mingw-w64-x86-64-posix googletest wine wine64 ca-certificates) ;;
    --macos) packages+=(llvm-19 file ca-certificates)
             # npm from Debian only where no npm is installed already (Debian's
             # would replace a newer one that came with Node.js).
             command -v npm >/dev/null || packages+=(npm) ;;
    --clang19) packages+=(clang-19 libc++-19-dev libc++abi-19-dev libclang-rt-19-dev googletest) ;;
    *) echo "usage: bash scripts/install-prerequisites.sh [--bench] [--windows] [--macos] [--clang19]" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "These Debian packages are missing: ${missing[*]}" >&2
  echo "Install them as root (apt-get install -y ${missing[*]}), or install sudo." >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
