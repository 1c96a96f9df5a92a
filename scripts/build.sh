#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --sanitize).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build"
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
for a in "$@"; do
    case "$a" in
        --sanitize) dir="$root/build-asan"; args+=(-DSENTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DSENTREL_BENCH=OFF) ;;
        --werror) args+=(-DSENTREL_WERROR=ON) ;;
        *) echo "unknown option: $a" >&2; exit 2 ;;
    esac
done
jobs="$(nproc)"
echo "sentrel: building in $dir with $jobs jobs"
cmake -S "$root" -B "$dir" "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
