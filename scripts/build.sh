#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --sanitize).
#   scripts/build.sh [--sanitize] [--werror]
# SENTREL_BUILD_TYPE picks the CMake build type of build/ (default RelWithDebInfo; CI uses
# None, which compiles fastest).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build"
args=(-G Ninja "-DCMAKE_BUILD_TYPE=${SENTREL_BUILD_TYPE:-RelWithDebInfo}")
for a in "$@"; do
    case "$a" in
        --sanitize)
            dir="$root/build-asan"
            # Line tables are enough for the sanitizers' stack traces and build much faster.
            args+=(-DSENTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-g1" -DSENTREL_BENCH=OFF)
            ;;
        --werror) args+=(-DSENTREL_WERROR=ON) ;;
        *) echo "unknown option: $a" >&2; exit 2 ;;
    esac
done
jobs="$(nproc)"
echo "sentrel: building in $dir with $jobs jobs"
cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
