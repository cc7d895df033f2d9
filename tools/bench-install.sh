#!/usr/bin/env bash
# Install benchmark against the real-shape local world (nginx on 127.0.0.1), release build.
#   (a) fresh install by -verify (Java runtime already in place)  vs  aria2c -j8 with checksums
#       fetching the same 468 objects, 9 library archives and the client jar
#   (b) -verify over the complete install  vs  the floor: tools/bench/hash-floor (OpenSSL SHA-1 of the
#       same files on one thread per core, one reused buffer each)  and  one sha1sum pass
#   (c) peak RSS of (a)
#   (d) unpacking the runtime archive with untarGz  vs  tar -xzf
# Every round runs each contender once, interleaved, so that a change in the machine's load hits them
# alike; the ratios compare medians (and best times, on the line below). The load average is printed
# before and after: on a shared machine read the figures with it.
# Goals: (a) ≤ 0.12×, (b) ≤ 1.5× the floor and ≤ 0.5× sha1sum, (c) < 40 MB, (d) ≤ 1.2×.
# Usage: [ROUNDS=5] [LAUNCHER=path] tools/bench-install.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
ROUNDS=${ROUNDS:-5}

if [ "${1:-}" != "--no-build" ]; then
  tools/dev-build.sh --preset release tarnwick-launcher untar-bench hash-floor >/dev/null
fi
launcher=${LAUNCHER:-$repo/build/release/tarnwick-launcher}  # LAUNCHER=path compares another build
untar=$repo/build/release/tools/untar-bench
floor=$repo/build/release/tools/hash-floor

. tools/lib/scratch-world.sh
scratch_world bench --variant full --java jlink --client ""
export HOME=$work/home
mkdir -p "$HOME"

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
best() { printf '%s\n' "$@" | sort -g | head -1; }

verify() { "$launcher" -dir "$1" -url "$TARNWICK_BASE_URL" -verify; }

# A game directory with only the Java runtime in place, to copy before each fresh install.
seed=$work/seed
verify "$seed" >/dev/null
find "$seed" -mindepth 1 -maxdepth 1 ! -name runtime ! -name launcher.json -exec rm -rf {} +

# The same downloads for aria2c: every distinct asset object, the Linux library archives, the client jar.
python3 tools/lib/aria2-list.py "$world" "$TARNWICK_BASE_URL" "$TARNWICK_ASSET_STORE_URL" "$work/aria2.input"
aria_files=$(grep -c '^http' "$work/aria2.input")
archive=$(ls "$world"/www/dist/java/*.tar.gz)

# A complete install for the checks, and the files -verify digests: objects, legacy copies, library
# archives, the client jar.
complete=$work/complete
cp -a "$seed" "$complete"
verify "$complete" >/dev/null
(cd "$complete" && find assets/objects resources libraries client -type f | sort) > "$work/digested.list"

# Runs a command and appends its wall time in seconds to the array named first (no fork around it).
timed() {
  local -n into=$1; shift
  local t0=$EPOCHREALTIME
  "$@"
  local t1=$EPOCHREALTIME
  into+=("$(elapsed "$t0" "$t1")")
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
install_times=(); rss_kb=(); aria_times=(); idle_times=(); floor_times=(); sha_times=(); untar_times=(); tar_times=()
for r in $(seq "$ROUNDS"); do
  # (a) fresh install and aria2c
  game=$work/game
  rm -rf "$game"; cp -a "$seed" "$game"; sync
  timed install_times /usr/bin/time -v -o "$work/time.txt" "$launcher" -dir "$game" -url "$TARNWICK_BASE_URL" -verify > "$work/fresh.out"
  grep -q "исправлено файлов:" "$work/fresh.out" || { echo "fresh install did not report a count"; exit 1; }
  rss_kb+=("$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.txt")")
  dest=$work/aria
  rm -rf "$dest"; mkdir -p "$dest"; sync
  cd "$dest"
  timed aria_times aria2c -q -j8 -x1 --input-file="$work/aria2.input" --file-allocation=none \
     --auto-file-renaming=false --allow-overwrite=true --console-log-level=error \
     --summary-interval=0 --max-tries=3

  # (b) the complete install: -verify, the floor, sha1sum
  cd "$repo"
  timed idle_times verify "$complete" > "$work/idle.out"
  grep -q "все файлы на месте и целы" "$work/idle.out" || { echo "idle run found something to fix"; cat "$work/idle.out"; exit 1; }
  cd "$complete"
  timed floor_times "$floor" "$work/digested.list" 2>/dev/null
  timed sha_times xargs -a "$work/digested.list" -d '\n' sha1sum > /dev/null
  cd "$repo"

  # (d) the runtime archive
  rm -rf "$work/u" "$work/t"; mkdir -p "$work/u" "$work/t"; sync
  timed untar_times "$untar" "$archive" "$work/u" 1
  timed tar_times tar -xzf "$archive" -C "$work/t" --strip-components=1
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
diff -r "$work/u" "$work/t" >/dev/null || { echo "untarGz and tar unpacked different trees"; exit 1; }
(cd "$complete" && "$floor" "$work/digested.list" --print 2>/dev/null | sha1sum -c --quiet) || { echo "the floor's digests are wrong"; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# "median (best)" of a list of times
show() { printf '%ss (best %ss)' "$(median "$@")" "$(best "$@")"; }
both() { # ratio of medians, then of best times
  local -n x=$1 y=$2
  printf '%s (best %s)' "$(ratio "$(median "${x[@]}")" "$(median "${y[@]}")")" "$(ratio "$(best "${x[@]}")" "$(best "${y[@]}")")"
}
rss=$(printf '%s\n' "${rss_kb[@]}" | sort -g | tail -1)
objects=$(find "$complete/assets/objects" -type f | wc -l)
mb() { du -sm "$1" | cut -f1; }

echo "world: $objects asset objects, $(wc -l < "$work/digested.list") digested files ($(cat $(sed "s|^|$complete/|" "$work/digested.list") | wc -c | awk '{ printf "%.1f", $1 / 1048576 }') MiB), runtime archive $(( $(stat -c %s "$archive") / 1048576 )) MiB"
echo "$ROUNDS interleaved rounds on $(nproc) cores; load average $load_before before, $load_after after; medians, best in brackets"
echo "(a) fresh install  -verify $(show "${install_times[@]}")   aria2c -j8 (${aria_files} files) $(show "${aria_times[@]}")"
echo "    ratio to aria2c -j8: $(both install_times aria_times)  (goal ≤ 0.12)"
echo "    -verify also writes the legacy copies ($(mb "$complete/resources") MiB) and unpacks the natives"
echo "(b) complete check -verify $(show "${idle_times[@]}")   floor $(show "${floor_times[@]}")   sha1sum $(show "${sha_times[@]}")"
echo "    ratio to the floor: $(both idle_times floor_times)  (goal ≤ 1.5)"
echo "    ratio to sha1sum:   $(both idle_times sha_times)  (goal ≤ 0.5)"
echo "(c) peak RSS of (a) $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') MB, the largest of $ROUNDS  (goal < 40)"
echo "(d) runtime unpack untarGz $(show "${untar_times[@]}")   tar -xzf $(show "${tar_times[@]}")   ratio $(both untar_times tar_times)  (goal ≤ 1.2)"
