#!/usr/bin/env bash
# Kill drill: a fresh `-verify` install against the local world (nginx on 127.0.0.1) is killed with
# SIGKILL at N random moments inside the install. After each kill every file at a final name must hold
# exactly the served bytes (tools/lib/killdrill-check.py); then `-verify` runs again and must exit 0,
# and the run after it must find "все файлы на месте и целы".
# The moments fall inside the measured length of an uninterrupted install (the faster of two, the
# first one warming the caches), between 5 % and 75 % of the time from its first line to its end. A
# round whose launcher had not begun its install (no line written yet) or still got to its end (its
# last line written) is tried again with a fresh directory, a later or an earlier moment, up to six
# times; a round that never kills inside the install fails.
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
# now: milliseconds on the shell's own clock. No process is started to read it, which on a loaded
# machine would cost as much as the moments measured.
stamp() { now=$(( ${EPOCHREALTIME/[.,]/} / 1000 )); }

# Whether a launcher's output shows that its install had begun (its first line), and that it ran to the
# end (the last line verify writes).
install_began() { [ -s "$1" ]; }
install_ended() { grep -q -e '^исправлено файлов: ' -e '^все файлы на месте и целы$' "$1"; }

# How long one whole fresh install takes here, and when its first line comes (a loaded machine takes a
# while to start the launcher): the kills fall between the two. The first install, which also warms the
# caches, is watched for its first line; the second runs unwatched, since the watching loop competes for
# the processor. The span is the shorter of the two, and the first line's time is scaled to it, so that
# a warm round does not outrun its moment.
: > "$work/timing.out"
stamp; t0=$now; began=
verify "$work/timing" > "$work/timing.out" 2>&1 &
pid=$!
while kill -0 "$pid" 2>/dev/null; do
  if [ -z "$began" ] && install_began "$work/timing.out"; then stamp; began=$((now - t0)); fi
  sleep 0.01
done
rc=0; wait "$pid" || rc=$?
stamp; watched=$((now - t0))
[ "$rc" -eq 0 ] || { echo "killdrill: a fresh install fails"; cat "$work/timing.out"; exit 1; }
rm -rf "$work/timing"
stamp; t0=$now
verify "$work/timing" > "$work/timing.out" 2>&1 || { echo "killdrill: a fresh install fails"; cat "$work/timing.out"; exit 1; }
stamp; span=$((now - t0))
rm -rf "$work/timing"
if [ "$watched" -lt "$span" ]; then span=$watched; fi
begins=$(( ${began:-0} * span / (watched > 0 ? watched : 1) ))

RANDOM=$seed
kills=0; retried=0; files=0; failures=0; moments=()
lo=$(( begins + (span - begins) * 5 / 100 )); hi=$(( begins + (span - begins) * 75 / 100 ))
for i in $(seq "$n"); do
  game=$work/game-$i
  moment=$(( lo + (RANDOM * 32768 + RANDOM) % (hi - lo + 1) ))
  # A loaded machine runs one install much faster or slower than another: a try that missed bounds the
  # next one, which goes halfway between the latest kill before the install began and the earliest
  # end of an install seen in this round.
  inside=0; after=0; before=
  for try in 1 2 3 4 5 6; do
    rm -rf "$game"
    # Started as a simple command, so that $! is the launcher itself. The sleep is what is left of the
    # moment once the launcher has been started, and the moment reported is when the kill was sent.
    stamp; t0=$now
    "$launcher" -dir "$game" -url "$TARNWICK_BASE_URL" -verify </dev/null > "$work/killed.out" 2>&1 &
    pid=$!
    stamp; left=$((moment - (now - t0)))
    if [ "$left" -gt 0 ]; then
      printf -v secs '%d.%03d' $((left / 1000)) $((left % 1000))
      sleep "$secs"
    fi
    kill -KILL "$pid" 2>/dev/null || true
    stamp; moment=$((now - t0))
    rc=0; wait "$pid" 2>/dev/null || rc=$?
    if [ "$rc" -eq 137 ] && install_began "$work/killed.out" && ! install_ended "$work/killed.out"; then
      inside=1
      break
    fi
    retried=$((retried + 1))
    if [ "$rc" -eq 137 ] && ! install_began "$work/killed.out"; then
      echo "round $i: killed at ${moment} ms, before the install began; again, later"
      [ "$moment" -gt "$after" ] && after=$moment
    else
      echo "round $i: the install ended before ${moment} ms (exit $rc); again, earlier"
      if [ -z "$before" ] || [ "$moment" -lt "$before" ]; then before=$moment; fi
    fi
    moment=$(( (after + ${before:-$((after + span))}) / 2 ))
  done
  [ "$inside" = 1 ] && kills=$((kills + 1))
  moments+=("$moment")
  stage=$(tr '\r' '\n' < "$work/killed.out" | grep -v '^ *$' | tail -n 1 || true)

  report=$(python3 tools/lib/killdrill-check.py "$world" "$game") || true
  checked=$(sed -n 's/^checked \([0-9]*\) files$/\1/p' <<<"$report")
  files=$((files + checked))
  round_failed=0
  if [ "$inside" = 0 ]; then
    echo "round $i: no kill fell inside the install"
    round_failed=1
  fi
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
  repaired=$(grep -e '^исправлено файлов: ' -e '^все файлы на месте и целы$' "$work/repair.out" | tail -n 1 || true)
  if ! verify "$game" > "$work/again.out" 2>&1 || ! grep -q "^все файлы на месте и целы$" "$work/again.out"; then
    echo "kill $i at ${moment} ms (last line: $stage): the run after the repair did not find everything in place:"
    tail -n 5 "$work/again.out"
    round_failed=1
  fi
  failures=$((failures + round_failed))
  echo "round $i: $([ "$inside" = 1 ] && echo "killed inside the install at ${moment} ms (last line: $stage)" || echo "not killed inside the install"), $checked files checked, repair: ${repaired:-?}, $([ "$round_failed" = 0 ] && echo ok || echo FAILED)"
  rm -rf "$game"
done

sorted=$(printf '%s\n' "${moments[@]}" | sort -n | tr '\n' ' ')
echo "killdrill: $n rounds over a ${span} ms install (first line at ${begins} ms; $variant world, seed $seed): $kills killed inside" \
     "the install ($retried tries again after a kill outside it); $files files checked at final" \
     "names; $failures failed rounds"
echo "killdrill: moments (ms): $sorted"
[ "$failures" -eq 0 ]
