#!/usr/bin/env bash
# Compiles every product source file that uses Shared/ThreadAnnotations.h with clang's
# -Wthread-safety -Werror, syntax only, with the flags the build gave it. Needs a configured
# build folder (its compile_commands.json): scripts/check-thread-safety.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
database="$build/compile_commands.json"
if [[ ! -f "$database" ]]; then
    echo "sentrel: no $database; configure the build first (cmake -S . -B $build -G Ninja)" >&2
    exit 2
fi
clang="$(command -v clang++-14 || command -v clang++ || true)"
if [[ -z "$clang" ]]; then
    echo "sentrel: clang++ is not installed (package clang-14)" >&2
    exit 2
fi
# The annotated translation units: those that include the header, directly or through
# headers that do.
pattern='#include "Shared/ThreadAnnotations.h"'
while :; do
    mapfile -t headers < <(git grep -lE "$pattern" -- '*.h')
    next='#include "Shared/ThreadAnnotations.h"'
    for h in "${headers[@]}"; do next+="|#include \"$h\""; done
    [[ "$next" == "$pattern" ]] && break
    pattern="$next"
done
# The product's files; tests and benchmarks only use the contracts.
mapfile -t files < <(git grep -lE "$pattern" -- '*.cpp' ':!tests' ':!bench')
exec /usr/bin/python3 - "$clang" "$database" "${files[@]}" <<'PY'
import json, os, shlex, subprocess, sys

clang, database, files = sys.argv[1], sys.argv[2], sys.argv[3:]
root = os.getcwd()
entries = {}
for e in json.load(open(database)):
    path = os.path.realpath(os.path.join(e["directory"], e["file"]))
    entries.setdefault(path, e)  # one compile of each file is enough
failed, checked = [], 0
for f in files:
    e = entries.get(os.path.realpath(f))
    if e is None:
        continue  # not part of this build's configuration (an optional target)
    args = e.get("arguments") or shlex.split(e["command"])
    keep, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a == e["file"] or a.startswith("-Wno-maybe-uninit"):
            continue
        keep.append(a)
    cmd = [clang, *keep, "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety",
           "-Wno-unknown-warning-option", os.path.realpath(f)]
    checked += 1
    if subprocess.run(cmd, cwd=e["directory"]).returncode != 0:
        failed.append(f)
if failed:
    print("sentrel: lock contracts broken in: " + ", ".join(failed), file=sys.stderr)
    sys.exit(1)
print(f"sentrel: {checked} annotated files keep their lock contracts (clang -Wthread-safety)")
PY
