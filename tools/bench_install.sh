#!/usr/bin/env bash
# Install benchmark against the real-shape local world (nginx on 127.0.0.1), release build.
#   (a) fresh install by -verify (Java runtime already in place)  vs  aria2c -j8 with checksums
#       fetching the same 468 objects, 9 library archives and the client jar
#   (b) -verify over the complete install                          vs  sha1sum over the same files
#   (c) peak RSS of (a)
#   (d) unpacking the jlink runtime archive with untarGz           vs  tar -xzf
# Each timing is the best of $ROUNDS runs (default 3). Goals: (a) ≤ 1.0×, (b) ≤ 1.5×, (c) < 40 MB, (d) ≤ 1.2×.
# Usage: tools/bench_install.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
ROUNDS=${ROUNDS:-3}

if [ "${1:-}" != "--no-build" ]; then
  tools/dev-build.sh --preset release tarnwick-launcher untar_bench >/dev/null
fi
launcher=$repo/build/release/tarnwick-launcher
untar=$repo/build/release/tools/untar_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-bench-XXXXXX")
world=$work/world
cleanup() {
  python3 tools/world/world.py stop "$world" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 tools/world/world.py generate "$world" --variant full --java jlink --client "" >/dev/null
python3 tools/world/world.py start "$world" >/dev/null
set -a; . "$world/server.env"; set +a
export TARNWICK_VERSION_LIST_URL TARNWICK_ASSET_STORE_URL
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
export HOME=$work/home
mkdir -p "$HOME"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
best() { printf '%s\n' "$@" | sort -g | head -1; }

verify() { "$launcher" -dir "$1" -url "$TARNWICK_BASE_URL" -verify; }

# A game directory with only the Java runtime in place, to copy before each fresh install.
seed=$work/seed
verify "$seed" >/dev/null
find "$seed" -mindepth 1 -maxdepth 1 ! -name runtime ! -name launcher.json -exec rm -rf {} +

# ---- (a) fresh install
install_times=() ; rss_kb=()
for r in $(seq "$ROUNDS"); do
  game=$work/game-$r
  cp -a "$seed" "$game"
  sync
  t0=$(now)
  /usr/bin/time -v -o "$work/time-$r.txt" "$launcher" -dir "$game" -url "$TARNWICK_BASE_URL" -verify > "$work/verify-$r.out"
  t1=$(now)
  grep -q "исправлено файлов:" "$work/verify-$r.out" || { echo "fresh install did not report a count"; exit 1; }
  install_times+=("$(elapsed "$t0" "$t1")")
  rss_kb+=("$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time-$r.txt")")
  [ "$r" = "$ROUNDS" ] || rm -rf "$game"
done
complete=$work/game-$ROUNDS

# The same downloads for aria2c: every distinct asset object, the Linux library archives, the client jar.
python3 - "$world" "$TARNWICK_BASE_URL" "$TARNWICK_ASSET_STORE_URL" > "$work/aria2.input" <<'EOF'
import json, sys, os, glob
world, base, store = sys.argv[1:4]
www = os.path.join(world, "www")
version = json.load(open(os.path.join(www, "mojang/v1/packages/version/1.5.1.json")))
index_url = version["assetIndex"]["url"]
index = json.load(open(os.path.join(www, index_url[index_url.index("/mojang/") + 1:])))
manifest = json.load(open(os.path.join(www, "dist/manifest.json")))
seen = set()
def entry(url, path, sha1):
    if path in seen:
        return
    seen.add(path)
    print(f"{url}\n  dir={os.path.dirname(path) or '.'}\n  out={os.path.basename(path)}\n  checksum=sha-1={sha1}")
for obj in index["objects"].values():
    h = obj["hash"]
    entry(f"{store}{h[:2]}/{h}", f"assets/objects/{h[:2]}/{h}", h)
for lib in version["libraries"]:
    rules = lib.get("rules")
    if rules and not any(r["action"] == "allow" and r.get("os", {}).get("name", "linux") == "linux"
                         and "version" not in r.get("os", {}) for r in rules):
        continue
    arts = []
    if "artifact" in lib.get("downloads", {}):
        arts.append(lib["downloads"]["artifact"])
    native = lib.get("natives", {}).get("linux")
    if native:
        arts.append(lib["downloads"]["classifiers"][native])
    for a in arts:
        entry(a["url"], "libraries/" + a["path"], a["sha1"])
c = manifest["client"]
entry(f"{base}/{c['path']}", "client/" + os.path.basename(c["path"]), c["sha1"])
EOF
aria_files=$(grep -c '^http' "$work/aria2.input")
aria_times=()
for r in $(seq "$ROUNDS"); do
  dest=$work/aria-$r
  mkdir -p "$dest"
  sync
  t0=$(now)
  (cd "$dest" && aria2c -q -j8 -x1 --input-file="$work/aria2.input" --file-allocation=none \
     --auto-file-renaming=false --allow-overwrite=true --console-log-level=error \
     --summary-interval=0 --max-tries=3)
  t1=$(now)
  aria_times+=("$(elapsed "$t0" "$t1")")
  rm -rf "$dest"
done

# ---- (b) verifying a complete install
idle_times=()
for r in $(seq "$ROUNDS"); do
  t0=$(now)
  verify "$complete" > "$work/idle.out"
  t1=$(now)
  grep -q "все файлы на месте и целы" "$work/idle.out" || { echo "idle run found something to fix"; cat "$work/idle.out"; exit 1; }
  idle_times+=("$(elapsed "$t0" "$t1")")
done
# The files -verify digests: objects, legacy copies, library archives, the client jar.
(cd "$complete" && find assets/objects resources libraries client -type f | sort) > "$work/digested.list"
sha_times=()
for r in $(seq "$ROUNDS"); do
  t0=$(now)
  (cd "$complete" && xargs -a "$work/digested.list" -d '\n' sha1sum > /dev/null)
  t1=$(now)
  sha_times+=("$(elapsed "$t0" "$t1")")
done

# ---- (d) unpacking the runtime archive
archive=$(ls "$world"/www/dist/java/*.tar.gz)
untar_times=(); tar_times=()
for r in $(seq "$ROUNDS"); do
  rm -rf "$work/u" "$work/t"; mkdir -p "$work/u" "$work/t"; sync
  t0=$(now); "$untar" "$archive" "$work/u" 1; t1=$(now)
  untar_times+=("$(elapsed "$t0" "$t1")")
  t0=$(now); tar -xzf "$archive" -C "$work/t" --strip-components=1; t1=$(now)
  tar_times+=("$(elapsed "$t0" "$t1")")
done
diff -r "$work/u" "$work/t" >/dev/null || { echo "untarGz and tar unpacked different trees"; exit 1; }

a=$(best "${install_times[@]}"); b=$(best "${aria_times[@]}")
c=$(best "${idle_times[@]}"); d=$(best "${sha_times[@]}")
e=$(best "${untar_times[@]}"); f=$(best "${tar_times[@]}")
rss=$(printf '%s\n' "${rss_kb[@]}" | sort -g | tail -1)
objects=$(find "$complete/assets/objects" -type f | wc -l)
mb() { du -sm "$1" | cut -f1; }

echo "world: $objects asset objects, $(wc -l < "$work/digested.list") digested files, runtime archive $(( $(stat -c %s "$archive") / 1048576 )) MiB; best of $ROUNDS"
echo "(a) fresh install  -verify ${a}s   aria2c -j8 (${aria_files} files) ${b}s   ratio $(ratio "$a" "$b")  (goal ≤ 1.0)"
echo "    -verify also writes the legacy copies ($(mb "$complete/resources") MiB) and unpacks the natives"
echo "(b) complete check -verify ${c}s   sha1sum ${d}s   ratio $(ratio "$c" "$d")  (goal ≤ 1.5)"
echo "(c) peak RSS of (a) $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') MB  (goal < 40)"
echo "(d) runtime unpack untarGz ${e}s   tar -xzf ${f}s   ratio $(ratio "$e" "$f")  (goal ≤ 1.2)"
