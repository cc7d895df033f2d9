#!/usr/bin/env bash
# Mirror benchmark: a fresh install (-verify on a game directory that holds only the Java runtime) of
# the real-shape local world (nginx on 127.0.0.1), three ways, interleaved in every round:
#   normal  the publisher's paths served by nginx, no mirror configured
#   closed  the publisher's port closed; the world's mirror tree on nginx as the one mirror
#   silent  the publisher's port accepts connections and never answers; the same mirror
# The launcher runs with its real waits (no TARNWICK_TIMINGS). Goal: closed and silent within a few
# seconds of normal. Prints the median and best time of each and the differences of the medians.
# Usage: [ROUNDS=3] [LAUNCHER=path] tools/bench-mirrors.sh   (default: the release build if there is
# one, else build/dev, whose sanitizers make every figure slower)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
ROUNDS=${ROUNDS:-3}
launcher=${LAUNCHER:-}
if [ -z "$launcher" ]; then
  launcher=$repo/build/release/tarnwick-launcher
  [ -x "$launcher" ] || launcher=$repo/build/dev/tarnwick-launcher
fi
[ -x "$launcher" ] || { echo "bench_mirrors: no launcher at $launcher (build it first)" >&2; exit 1; }
unset TARNWICK_TIMINGS TARNWICK_MIRRORS

. tools/lib/scratch-world.sh
scratch_world mirrors --variant full --client ""
export HOME=$work/home
mkdir -p "$HOME"

# A port whose connections the kernel accepts and nobody ever answers.
python3 -c '
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(512)
print(s.getsockname()[1], flush=True)
time.sleep(86400)' > "$work/silent.port" &
silent_pid=$!
trap 'kill $silent_pid 2>/dev/null || true; python3 tools/world/world.py stop "$world" 2>/dev/null || true; rm -rf "$work"' EXIT
until [ -s "$work/silent.port" ]; do sleep 0.05; done
silent_port=$(cat "$work/silent.port")
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Serves the world with the documents naming publisher (empty: nginx itself) and exports its addresses.
serve_as() {
  python3 tools/world/world.py stop "$world" >/dev/null
  if [ -n "$1" ]; then
    python3 tools/world/world.py start "$world" --publisher "$1" >/dev/null
  else
    python3 tools/world/world.py start "$world" >/dev/null
  fi
  set -a; . "$world/server.env"; set +a
}

verify() { "$launcher" -dir "$1" -url "$TARNWICK_BASE_URL" -verify; }

serve_as ""
seed=$work/seed
verify "$seed" >/dev/null

# One fresh install; prints its seconds. $1 name, $2 publisher base (empty: nginx), $3 mirrors.
install_once() {
  serve_as "$2"
  local dir=$work/game-$1
  rm -rf "$dir"; mkdir -p "$dir"; cp -a "$seed/runtime" "$dir/"
  local start=$EPOCHREALTIME
  TARNWICK_MIRRORS=${3:+$TARNWICK_MIRROR_URL} verify "$dir" > "$work/$1.log" 2>&1 || {
    echo "bench_mirrors: $1 failed:" >&2; tail -5 "$work/$1.log" >&2; exit 1; }
  local end=$EPOCHREALTIME
  grep -q "исправлено файлов" "$work/$1.log" || { echo "bench_mirrors: $1 installed nothing" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best() { printf '%s\n' "$@" | sort -g | head -1; }

normal=() closed=() silent=()
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  normal+=("$(install_once normal "" "")")
  closed+=("$(install_once closed "http://127.0.0.1:$closed_port" yes)")
  silent+=("$(install_once silent "http://127.0.0.1:$silent_port" yes)")
  echo "round $round: normal ${normal[-1]} s, closed ${closed[-1]} s, silent ${silent[-1]} s"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
mn=$(median "${normal[@]}"); mc=$(median "${closed[@]}"); ms=$(median "${silent[@]}")
echo "fresh install, median (best): normal $mn s ($(best "${normal[@]}") s)," \
  "port closed + mirror $mc s ($(best "${closed[@]}") s), silent + mirror $ms s ($(best "${silent[@]}") s)"
awk -v n="$mn" -v c="$mc" -v s="$ms" 'BEGIN { printf "difference to normal: closed %+.2f s, silent %+.2f s\n", c - n, s - n }'
grep -h "беру файлы с зеркала" "$work/closed.log" "$work/silent.log"
