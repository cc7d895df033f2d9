#!/usr/bin/env bash
# Builds targets of one preset in the shared build tree. Several people (and agents) may build at once:
# the lock serialises them so that ninja never runs twice in one tree.
# Usage: tools/dev-build.sh [--preset dev|tsan|fuzz|release|release-tests] [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=dev
if [ "${1:-}" = "--preset" ]; then preset=$2; shift 2; fi
mkdir -p build
exec 9>"build/.lock-$preset"
flock 9
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
ninja -C "build/$preset" -j2 "$@"
