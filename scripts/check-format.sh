#!/usr/bin/env bash
# Fails when a tracked C++ file is not as the project's .clang-format lays it out, and names
# the files; `clang-format -i <file>` fixes one.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if ! out="$(clang-format --dry-run --Werror "${files[@]}" 2>&1)"; then
    echo "sentrel: these files are not formatted (run clang-format -i on them):" >&2
    grep -oE '^[^:]+\.(cpp|h)' <<<"$out" | sort -u >&2
    exit 1
fi
echo "sentrel: ${#files[@]} files formatted as .clang-format says"
