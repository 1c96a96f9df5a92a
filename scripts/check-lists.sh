#!/usr/bin/env bash
# Fails when a CMake list in a folder of tests or benchmarks is not named in that folder's
# CMakeLists.txt, since the build includes only the lists named there.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=0
while IFS= read -r list; do
    folder="$(dirname "$list")"
    # Only the folders that include their lists by name; others hold scripts run with -P.
    grep -qF 'include("${CMAKE_CURRENT_SOURCE_DIR}/${list}")' "$folder/CMakeLists.txt" \
        2>/dev/null || continue
    name="$(basename "$list")"
    if ! grep -qxE "\s+${name//./\\.}\)?" "$folder/CMakeLists.txt"; then
        echo "sentrel: $list is not named in $folder/CMakeLists.txt" >&2
        missing=1
    fi
done < <(git ls-files --cached --others --exclude-standard 'tests/*.cmake' 'bench/*.cmake')
if [ "$missing" -ne 0 ]; then exit 1; fi
echo "sentrel: every list of tests and benchmarks is named in its folder's CMakeLists.txt"
