#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer and runs each for a bounded time on its
# corpus (tests/fuzz/corpus/<name>/). The whole tree is built with coverage instrumentation, so
# the parsers themselves (not only the harnesses) guide the fuzzer. The seed is fixed
# (SENTREL_FUZZ_SEED, default 1): a slower machine runs a prefix of what a faster one ran.
#   scripts/fuzz.sh [--seconds N] [--build DIR] [--jobs N] [target ...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=30
build="$root/build-fuzz"
jobs="$(nproc)"
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        -*) echo "unknown option: $1" >&2; exit 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done
if [ ${#targets[@]} -eq 0 ]; then
    for list in "$root"/tests/fuzz/*.cmake; do
        name="$(basename "$list" .cmake)"
        targets+=("$name")
    done
fi

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
start=$SECONDS
echo "sentrel: building ${#targets[@]} fuzz targets in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DSENTREL_FUZZ=ON -DSENTREL_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz-}"
echo "sentrel: build took $((SECONDS - start)) s"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# One target: its log, and its exit status in <name>.rc.
fuzz_one() {
    local name="$1" binary
    binary="$(find "$build" -type f -name "fuzz-$name" -perm -u+x | head -n1)"
    if [ -z "$binary" ]; then
        echo "fuzz-$name was not built" >"$work/$name.log"
        echo 1 >"$work/$name.rc"
        return
    fi
    # New inputs go to a scratch folder; the kept corpus is only read.
    mkdir -p "$work/$name" "$work/$name-crash"
    local rc=0
    "$binary" -seed="${SENTREL_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$name-crash/" "$work/$name" "$root/tests/fuzz/corpus/$name" \
        >"$work/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$name.rc"
}

# As many targets at once as there are jobs; each gets the whole time.
echo "sentrel: fuzzing ${#targets[@]} targets for $seconds s each, $jobs at a time"
for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    echo "=== fuzz $name for $seconds s"
    fuzz_one "$name" &
done
wait

failed=()
for name in "${targets[@]}"; do
    if [ "$(cat "$work/$name.rc" 2>/dev/null || echo 1)" != 0 ]; then
        echo "=== fuzz-$name failed:"
        tail -n 60 "$work/$name.log"
        mkdir -p "$build/fuzz-artifacts/$name"
        cp -a "$work/$name-crash/." "$build/fuzz-artifacts/$name/" 2>/dev/null || true
        echo "sentrel: fuzz-$name found a fault; inputs kept in $build/fuzz-artifacts/$name" >&2
        failed+=("$name")
    else
        printf '%s: ' "$name"
        grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$work/$name.log" |
            tr '\n' ' '
        echo
    fi
done
echo "sentrel: fuzzing took $((SECONDS - start)) s in all"
if [ ${#failed[@]} -gt 0 ]; then
    echo "sentrel: fuzz targets that failed: ${failed[*]}" >&2
    exit 1
fi
