#!/usr/bin/env bash
# Looks for new failing inputs: builds the libFuzzer targets (preset "fuzz") and runs each one for a
# short while on a scratch copy of its committed corpus, so that the seeds in git stay small and
# hand-picked. A crash leaves its input in the scratch directory, which is printed.
# Usage: tools/fuzz.sh [seconds per fuzzer, default 30] [fuzzer names...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

tools/dev-build.sh --preset fuzz "${targets[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-fuzz.XXXXXX")
status=0
for target in "${targets[@]}"; do
  corpus_name=${target%_fuzz}
  work="$scratch/$corpus_name"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "fuzz/corpus/$corpus_name" ]; then
    cp -r "fuzz/corpus/$corpus_name/." "$work/corpus/"
  fi
  echo "== $target: ${seconds}s"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -artifact_prefix="$work/artifacts/" \
      -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1; then
    echo "$target FAILED; log and crashing input in $work"
    tail -n 30 "$work/log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/log" || true
  fi
done
if [ "$status" -eq 0 ]; then
  rm -rf "$scratch"
fi
exit $status
