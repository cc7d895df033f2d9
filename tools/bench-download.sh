#!/usr/bin/env bash
# Download micro-benchmark: the launcher's fetchFile on 8 workers against aria2c with 8 parallel
# downloads, both verifying SHA-1, over loopback from nginx. The file set has the shape of the game's
# asset objects (~470 hash-named files, 104 B to 2.6 MB, median ~9 KB, ~46 MB in all).
# Not a test: it prints times and the ratio. Goal: fetchFile no slower than aria2c.
#
# Usage: tools/bench-download.sh [ROUNDS]     (needs nginx-light and aria2 from tools/setup.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}

tools/dev-build.sh --preset release fetch-bench >/dev/null
bench=build/release/tools/fetch-bench

work=$(mktemp -d /tmp/tarnwick-bench.XXXXXX)
chmod 755 "$work"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill "$nginx_pid"
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- the file set -------------------------------------------------------------------------------
python3 - "$work/www" "$work/list.txt" <<'EOF'
import hashlib, math, os, random, sys
root, listing = sys.argv[1], sys.argv[2]
rng = random.Random(151)
sizes = []
# Most objects are small sounds and textures, a lognormal around 9 KB...
while len(sizes) < 449:
    s = int(math.exp(rng.gauss(math.log(9000), 1.35)))
    if 104 <= s < 1_000_000:
        sizes.append(s)
# ...and 21 large music tracks over 1 MiB.
sizes += [rng.randint(1_100_000, 2_600_000) for _ in range(21)]
sizes[0], sizes[-1] = 104, 2_600_000
with open(listing, "w") as out:
    for size in sizes:
        data = rng.randbytes(size)
        sha1 = hashlib.sha1(data).hexdigest()
        rel = f"objects/{sha1[:2]}/{sha1}"
        os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(data)
        out.write(f"{sha1} {rel}\n")
sizes.sort()
print(f"file set: {len(sizes)} files, {sum(sizes)/1e6:.1f} MB, median {sizes[len(sizes)//2]} B, "
      f"{sizes[0]} B to {sizes[-1]} B")
EOF
chmod -R a+rX "$work/www"

# --- nginx on a free loopback port ----------------------------------------------------------------
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    keepalive_timeout 60s;
    default_type application/octet-stream;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/$(head -1 "$work/list.txt" | cut -d' ' -f2)" && break
  sleep 0.05
done
base="http://127.0.0.1:$port"

# --- the aria2c input files: one entry per file, with its checksum --------------------------------
# Besides the whole set, the 21 large files alone show raw throughput without per-file costs.
while read -r sha1 rel; do
  [ "$(stat -c %s "$work/www/$rel")" -gt 1048576 ] && echo "$sha1 $rel"
done <"$work/list.txt" >"$work/list-large.txt"
for set in list list-large; do
  while read -r sha1 rel; do
    printf '%s/%s\n  out=%s\n  checksum=sha-1=%s\n' "$base" "$rel" "$rel" "$sha1"
  done <"$work/$set.txt" >"$work/aria2-$set.txt"
done

now() { date +%s.%N; }

run_aria2() {
  rm -rf "$work/out-aria2"
  local t0
  t0=$(now)
  aria2c -q -i "$work/aria2-$1.txt" -d "$work/out-aria2" -j8 -x1 --file-allocation=none \
    --allow-overwrite=true --auto-file-renaming=false --console-log-level=error
  echo "$(now) - $t0" | bc -l
}

run_ours() {
  rm -rf "$work/out-ours"
  "$bench" "$base" "$work/$1.txt" "$work/out-ours" 8
}

check_same() {
  local dir=$1 list=$2 bad=0
  while read -r sha1 rel; do
    [ "$(sha1sum <"$dir/$rel" | cut -d' ' -f1)" = "$sha1" ] || bad=$((bad + 1))
  done <"$work/$list.txt"
  [ "$bad" -eq 0 ] || { echo "bench: $bad files wrong in $dir" >&2; exit 1; }
}

# The machine is shared, so single runs are noisy: report the best and the median of the rounds.
best() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

# --- rounds, alternating so that neither side gets a warmer cache --------------------------------
for set in list list-large; do
  echo "== $set: $(wc -l <"$work/$set.txt") files, $(cut -d' ' -f2 "$work/$set.txt" | sed "s|^|$work/www/|" | xargs du -cb | tail -1 | cut -f1) bytes"
  aria_times=() our_times=()
  for r in $(seq "$rounds"); do
    a=$(run_aria2 "$set")
    o=$(run_ours "$set")
    aria_times+=("$a")
    our_times+=("$o")
    printf 'round %d: aria2c -j8 %.3f s, fetchFile x8 %.3f s\n' "$r" "$a" "$o"
  done
  check_same "$work/out-aria2" "$set"
  check_same "$work/out-ours" "$set"
  for stat in best median; do
    a=$($stat "${aria_times[@]}")
    o=$($stat "${our_times[@]}")
    printf '%-6s of %d: aria2c %.3f s, fetchFile %.3f s, ratio fetchFile/aria2c %.2f (below 1 is faster)\n' \
      "$stat" "$rounds" "$a" "$o" "$(echo "$o / $a" | bc -l)"
  done
done
