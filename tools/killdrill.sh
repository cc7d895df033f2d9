#!/usr/bin/env bash
# Kill drill: a fresh `-verify` install against the local world (nginx on 127.0.0.1) is killed with
# SIGKILL at N random moments. After each kill every file at a final name must hold exactly the
# served bytes (tools/lib/killdrill-check.py); then `-verify` runs again and must exit 0, and the run
# after it must find "все файлы на месте и целы".
# Usage: tools/killdrill.sh [-n N] [--variant small|full] [--seed S] [--launcher PATH] [--no-build]
#   defaults: N=3, the small world, the dev build (built unless --no-build).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

n=3; variant=small; seed=$RANDOM; launcher=$repo/build/dev/tarnwick-launcher; build=1
while [ $# -gt 0 ]; do
  case $1 in
    -n) n=$2; shift 2 ;;
    --variant) variant=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --launcher) launcher=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "killdrill: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ "$build" = 1 ] && [ "$launcher" = "$repo/build/dev/tarnwick-launcher" ]; then
  tools/dev-build.sh tarnwick-launcher >/dev/null
fi

. tools/lib/scratch-world.sh
scratch_world killdrill --variant "$variant" --client ""
export TARNWICK_TIMINGS=retry=10ms
export HOME=$work/home
mkdir -p "$HOME"

verify() { "$launcher" -dir "$1" -url "$TARNWICK_BASE_URL" -verify </dev/null; }
now_ms() { date +%s%3N; }

# How long one whole fresh install takes here: the kills are spread over that span.
t0=$(now_ms)
verify "$work/timing" > "$work/timing.out" 2>&1 || { echo "killdrill: a fresh install fails"; cat "$work/timing.out"; exit 1; }
span=$(( $(now_ms) - t0 ))
rm -rf "$work/timing"

RANDOM=$seed
kills=0; finished=0; files=0; failures=0; moments=()
for i in $(seq "$n"); do
  game=$work/game-$i
  moment=$(( (RANDOM * 32768 + RANDOM) % (span + 1) ))
  # Started as a simple command, so that $! is the launcher itself.
  "$launcher" -dir "$game" -url "$TARNWICK_BASE_URL" -verify </dev/null > "$work/killed.out" 2>&1 &
  pid=$!
  sleep "$(awk -v ms="$moment" 'BEGIN { printf "%.3f", ms / 1000 }')"
  kill -KILL "$pid" 2>/dev/null || true
  rc=0; wait "$pid" 2>/dev/null || rc=$?
  if [ "$rc" -eq 137 ]; then kills=$((kills + 1)); else finished=$((finished + 1)); fi
  moments+=("$moment")
  stage=$(tr '\r' '\n' < "$work/killed.out" | grep -v '^ *$' | tail -n 1 || true)

  report=$(python3 tools/lib/killdrill-check.py "$world" "$game") || true
  checked=$(sed -n 's/^checked \([0-9]*\) files$/\1/p' <<<"$report")
  files=$((files + checked))
  round_failed=0
  if grep -q '^FAIL' <<<"$report"; then
    echo "kill $i at ${moment} ms (last line: $stage): files at final names differ from the served bytes:"
    grep '^FAIL' <<<"$report" | head -20
    round_failed=1
  fi
  if ! verify "$game" > "$work/repair.out" 2>&1; then
    echo "kill $i at ${moment} ms (last line: $stage): -verify after the kill failed:"
    tail -n 5 "$work/repair.out"
    round_failed=1
  fi
  if ! verify "$game" > "$work/again.out" 2>&1 || ! grep -q "^все файлы на месте и целы$" "$work/again.out"; then
    echo "kill $i at ${moment} ms (last line: $stage): the run after the repair did not find everything in place:"
    tail -n 5 "$work/again.out"
    round_failed=1
  fi
  failures=$((failures + round_failed))
  echo "round $i: $([ "$rc" -eq 137 ] && echo "killed at ${moment} ms" || echo "finished before ${moment} ms"), $checked files checked, $([ "$round_failed" = 0 ] && echo ok || echo FAILED)"
  rm -rf "$game"
done

sorted=$(printf '%s\n' "${moments[@]}" | sort -n | tr '\n' ' ')
echo "killdrill: $n rounds over a ${span} ms install ($variant world, seed $seed): $kills killed," \
     "$finished finished before the kill; $files files checked at final names; $failures failed rounds"
echo "killdrill: moments (ms): $sorted"
[ "$failures" -eq 0 ]
