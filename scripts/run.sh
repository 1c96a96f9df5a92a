#!/usr/bin/env bash
# Installs what is missing, builds, and runs the product's main job.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
echo
echo "sentrel: built these bundles under build/products/:"
find "$root/build/products" -name '*.app' -o -name '*.xpc' | sed "s|$root/build/products/|  |" | sort
echo "sentrel: and these executables:"
find "$root/build/products" -type f -path '*/MacOS/*' -o -type f -path '*/Helpers/*' | sed "s|$root/build/products/|  |" | sort
