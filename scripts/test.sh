#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: each case alone, then each test
# binary whole.
#   scripts/test.sh [--sanitize] [--werror]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$@"
dir="$root/build"
select=()
for a in "$@"; do
    if [ "$a" = "--sanitize" ]; then
        dir="$root/build-asan"
        # The end-to-end roads time real multi-process work (sampling windows, polls) and
        # measure resident memory, which the sanitizers' shadow memory and slowdown distort;
        # every program in them is exercised under the sanitizers by its own tests.
        select=(-LE e2e)
    fi
done
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
cd "$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "${select[@]}"
# CTest runs each case in a process of its own; run every test binary once whole as well, so
# state one case leaves for the next shows.
/usr/bin/python3 "$root/scripts/run-whole.py" "$dir" -j "$(nproc)" "${select[@]}"
