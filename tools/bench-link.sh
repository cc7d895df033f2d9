#!/usr/bin/env bash
# Install benchmark on emulated links, release build, HTTPS. Run by hand, as root (it makes network
# namespaces); never part of the test command.
#
# Two network namespaces joined by tools/bench/linkemu (per direction: loss, a rate-limited FIFO that
# drops past 100 ms of queue, a constant delay of half the round trip). The client namespace runs the
# launcher and aria2c; the server namespace serves the full local world with nginx under four addresses,
# as the real services are four hosts: 10.78.0.1 distribution, .2 version documents, .3 libraries,
# .4 asset objects. nginx offers HTTP/2 and HTTP/1.1 by ALPN, as those services do; a profile ending
# in ":h1" serves HTTP/1.1 only, so both of the launcher's paths are measured. Per profile and round,
# interleaved:
#   fresh    -verify into a game directory holding only the Java runtime
#   aria2c   aria2c -j8 fetching the same files (asset objects, Linux library archives, client jar)
#   curl     Debian's curl CLI fetching the same files with --parallel (HTTP/2 multiplexed where the
#            server offers it): a yardstick of what the transport alone can do
#   start    -verify over the complete install (nothing to fetch: the documents only)
#   pinned   -verify over a complete install of the same distribution with the version document pinned
#            (the manifest only; its floor is one TCP and TLS handshake and one request, 4 round trips)
# The floor is the bytes at the usable rate (payload share of a 1500-byte packet, less the loss) plus
# the round trips no client avoids: 6 for a fresh install, 5 for a start. "idle" is the time in 10 ms
# slots in which the link carried less than a tenth of its rate towards the client, per stage of the
# launcher's output (averaged over the rounds).
# Usage: [ROUNDS=3] [PROFILES="40:100:0 150:30:0 150:30:1 40:100:0:h1 150:30:0:h1"] [LAUNCHER=path]
#        [COMPARE=path] tools/bench-link.sh [--no-build]
#   COMPARE: another launcher build run in the same rounds (before/after figures of a change)
#   a profile is RTT_MS:RATE_MBIT:LOSS_PERCENT, with ":h1" for a server without HTTP/2
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
ROUNDS=${ROUNDS:-3}
PROFILES=${PROFILES:-"40:100:0 150:30:0 150:30:1 40:100:0:h1 150:30:0:h1"}
[ "$(id -u)" = 0 ] || { echo "bench_link: needs root for network namespaces"; exit 1; }

if [ "${1:-}" != "--no-build" ]; then
  tools/dev-build.sh --preset release tarnwick-launcher linkemu >/dev/null
fi
launcher=${LAUNCHER:-$repo/build/release/tarnwick-launcher}
emu=$repo/build/release/tools/linkemu

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-link-XXXXXX")
cli=twcli$$
srv=twsrv$$
emu_pid=
nginx_pid=
cleanup() {
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null
  declare -F nginx_down >/dev/null && nginx_down
  ip netns del "$cli" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$cli"
ip netns add "$srv"
in_cli() { ip netns exec "$cli" "$@"; }
in_srv() { ip netns exec "$srv" "$@"; }
in_cli ip link set lo up
in_srv ip link set lo up
for i in 1 2 3 4; do in_srv ip addr add "10.78.0.$i/32" dev lo; done

# The link: (re)started per profile, as the devices go with the process.
link_up() {  # RTT_MS RATE_MBIT LOSS LOGFILE
  link_down
  local log=(); [ -n "$4" ] && { : > "$4"; log=("$4"); }
  coproc EMU { exec "$emu" "$cli" twc "$srv" tws "$1" "$2" "$3" "${log[@]}"; }
  emu_pid=$EMU_PID
  local ready; read -r ready <&"${EMU[0]}"
  [ "$ready" = ready ] || { echo "bench_link: the link did not come up"; exit 1; }
  in_cli ip addr add 10.77.0.1/32 dev twc
  in_cli ip link set twc up mtu 1500
  in_cli ip route add 10.78.0.0/24 dev twc
  in_srv ip link set tws up mtu 1500
  in_srv ip route add 10.77.0.1/32 dev tws
}
link_down() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; emu_pid=; fi
}

# The world, its documents pointing at the four hosts, and a certificate for them.
world=$work/world
python3 tools/world/world.py generate "$world" --variant full --java script --client "" >/dev/null
python3 - "$world" <<'EOF'
import hashlib, json, os, sys
world = sys.argv[1]
version_sha1 = None
for name, dest in (("version.json", "mojang/v1/packages/version/1.5.1.json"),
                   ("version_manifest_v2.json", "mojang/mc/game/version_manifest_v2.json")):
    text = open(os.path.join(world, "templates", name)).read()
    text = text.replace("@BASE@/libraries/", "https://10.78.0.3/libraries/").replace("@BASE@", "https://10.78.0.2")
    if version_sha1:
        text = text.replace("@@VERSION_SHA1@@", version_sha1)
    else:
        version_sha1 = hashlib.sha1(text.encode()).hexdigest()
    os.makedirs(os.path.dirname(os.path.join(world, "www", dest)), exist_ok=True)
    open(os.path.join(world, "www", dest), "w").write(text)
# The same distribution with the version document pinned, under /pinned.
manifest = json.load(open(os.path.join(world, "www", "dist", "manifest.json")))
manifest["game"] = {"version": {"url": "https://10.78.0.2/mojang/v1/packages/version/1.5.1.json", "sha1": version_sha1}}
os.makedirs(os.path.join(world, "www", "pinned"))
for d in ("java", "client"):
    os.symlink(os.path.join("..", "dist", d), os.path.join(world, "www", "pinned", d))
open(os.path.join(world, "www", "pinned", "manifest.json"), "w").write(json.dumps(manifest, indent=2))
EOF
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=tarnwick-bench \
  -addext subjectAltName=IP:10.78.0.1,IP:10.78.0.2,IP:10.78.0.3,IP:10.78.0.4 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/nginx"
nginx_conf() {  # h2|h1
  local http2=; [ "$1" = h2 ] && http2=" http2"
  cat <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 512; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    types { application/json json; application/java-archive jar; application/gzip gz; }
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
EOF
  for i in 1 2 3 4; do echo "    server { listen 10.78.0.$i:443 ssl$http2; root $world/www; }"; done
  echo "}"
}
nginx_conf h2 > "$work/nginx/nginx-h2.conf"
nginx_conf h1 > "$work/nginx/nginx-h1.conf"
nginx_served=
nginx_down() {
  if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=; fi
  nginx_served=
}
nginx_up() {  # h2|h1: (re)starts nginx with that protocol choice, unless it already serves it
  [ "$nginx_served" = "$1" ] && return
  declare -F nginx_down >/dev/null && nginx_down
  ip netns exec "$srv" nginx -p "$work/nginx" -c "$work/nginx/nginx-$1.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  nginx_served=$1
  for _ in $(seq 100); do in_srv bash -c 'exec 3<>/dev/tcp/10.78.0.1/443' 2>/dev/null && return; sleep 0.05; done
  echo "bench_link: nginx did not come up"; exit 1
}
nginx_up h2

export SSL_CERT_FILE=$work/cert.pem SSL_CERT_DIR=
export TARNWICK_VERSION_LIST_URL=https://10.78.0.2/mojang/mc/game/version_manifest_v2.json
export TARNWICK_ASSET_STORE_URL=https://10.78.0.4/assets/
base_url=https://10.78.0.1/dist
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
export HOME=$work/home
mkdir -p "$HOME"

# Runs a command in the client namespace; prints its wall time, and with STAMPS=file writes each
# output line there with its CLOCK_MONOTONIC time in ns, the start as "0 <ns> start".
cat > "$work/run.py" <<'EOF'
import os, subprocess, sys, time
stamps = os.environ.get("STAMPS")
out = open(stamps, "w") if stamps else None
t0 = time.monotonic_ns()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
if out:
    out.write(f"{t0} start\n")
for line in p.stdout:
    if out:
        out.write(f"{time.monotonic_ns()} {line.decode(errors='replace').rstrip()}\n")
rc = p.wait()
t1 = time.monotonic_ns()
if out:
    out.write(f"{t1} end\n")
print(f"{(t1 - t0) / 1e9:.3f}")
sys.exit(rc)
EOF
timed() { in_cli python3 "$work/run.py" "$@"; }

# The seed (the Java runtime only) and the complete install, over a fast link.
link_up 1 1000 0 ""
seed=$work/seed
complete=$work/complete
timed "$launcher" -dir "$complete" -url "$base_url" -verify > /dev/null
# A complete install of the pinned distribution: its kept documents are in place after one run.
pinned_url=https://10.78.0.1/pinned
complete_pinned=$work/complete-pinned
cp -a "$complete" "$complete_pinned"
timed "$launcher" -dir "$complete_pinned" -url "$pinned_url" -verify > /dev/null
mkdir -p "$seed"
cp -a "$complete/runtime" "$complete/launcher.json" "$seed/" 2>/dev/null || cp -a "$complete/runtime" "$seed/"

# The same downloads for aria2c, and their bytes for the floor.
python3 tools/lib/aria2-list.py "$world" "$base_url" "$TARNWICK_ASSET_STORE_URL" "$work/aria2.input" "$work/bytes"
read -r fresh_bytes start_bytes < "$work/bytes"
aria_files=$(grep -c '^http' "$work/aria2.input")
# The same list for curl: one url/output pair per file, relative to the directory it runs in.
awk '/^http/ { url = $0 } /^  dir=/ { dir = substr($0, 7) } /^  out=/ {
  printf "url = \"%s\"\noutput = \"%s/%s\"\n", url, dir, substr($0, 7) }' "$work/aria2.input" > "$work/curl.config"

# Per stage of a stamped run: its length and the idle time inside it, from the link's log.
cat > "$work/idle.py" <<'EOF'
import sys
stamps, log, rate_mbit, out = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
slot = 10_000_000
busy = rate_mbit * 1e6 / 8 * slot / 1e9 / 10  # a tenth of what a slot can carry
carried = {}
for line in open(log):
    t, b = line.split()
    carried[int(t)] = int(b)
marks = []
for line in open(stamps):
    t, _, text = line.rstrip("\n").partition(" ")
    if text == "start" or text == "end" or (text and not text.startswith(" ")):
        marks.append((int(t), text))  # stage lines are the ones not indented
with open(out, "a") as f:
    for (t0, name), (t1, _) in zip(marks, marks[1:]):
        if name == "end":
            continue
        first = (t0 + slot - 1) // slot * slot
        idle = sum(slot for s in range(first, t1 - slot + 1, slot) if carried.get(s, 0) < busy)
        f.write(f"{name}\t{(t1 - t0) / 1e9:.3f}\t{idle / 1e9:.3f}\n")
EOF

now() { echo "$EPOCHREALTIME"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
floor_of() {  # BYTES RTTS RTT_MS RATE_MBIT LOSS
  awk -v by="$1" -v n="$2" -v rtt="$3" -v rate="$4" -v loss="$5" \
    'BEGIN { printf "%.2f", n * rtt / 1000 + by * 8 / (rate * 1e6 * 1448 / 1500 * (1 - loss / 100)) }'
}

# One contender's fresh install and start in the current round: KEY LAUNCHER PROFILE RATE
fresh_and_start() {
  local key=$1 bin=$2 p=$3 rate=$4 t
  game=$work/game
  rm -rf "$game"; cp -a "$seed" "$game"; sync
  : > "$work/link.log"
  t=$(STAMPS=$work/fresh.stamps timed "$bin" -dir "$game" -url "$base_url" -verify)
  grep -q "исправлено файлов:" "$work/fresh.stamps" || { echo "fresh install failed:"; tail -5 "$work/fresh.stamps"; exit 1; }
  fresh[$key|$p]+="$t "
  python3 "$work/idle.py" "$work/fresh.stamps" "$work/link.log" "$rate" "$work/idle-fresh-$key-$p"
  : > "$work/link.log"
  t=$(STAMPS=$work/start.stamps timed "$bin" -dir "$complete" -url "$base_url" -verify)
  grep -q "все файлы на месте и целы" "$work/start.stamps" || { echo "start found something to fix:"; tail -5 "$work/start.stamps"; exit 1; }
  start[$key|$p]+="$t "
  python3 "$work/idle.py" "$work/start.stamps" "$work/link.log" "$rate" "$work/idle-start-$key-$p"
  [ "$key" = launcher ] || return 0
  : > "$work/link.log"
  t=$(STAMPS=$work/pinned.stamps timed "$bin" -dir "$complete_pinned" -url "$pinned_url" -verify)
  grep -q "все файлы на месте и целы" "$work/pinned.stamps" || { echo "pinned start found something to fix:"; tail -5 "$work/pinned.stamps"; exit 1; }
  pinned[$p]+="$t "
  python3 "$work/idle.py" "$work/pinned.stamps" "$work/link.log" "$rate" "$work/idle-pinned-$p"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

declare -A fresh aria curl start pinned
for r in $(seq "$ROUNDS"); do
  for p in $PROFILES; do
    IFS=: read -r rtt rate loss proto <<<"$p"
    nginx_up "${proto:-h2}"
    link_up "$rtt" "$rate" "$loss" "$work/link.log"
    fresh_and_start launcher "$launcher" "$p" "$rate"
    [ -n "${COMPARE:-}" ] && fresh_and_start compare "$COMPARE" "$p" "$rate"
    rm -rf "$work/aria"; mkdir -p "$work/aria"; sync
    t=$(cd "$work/aria" && timed aria2c -q -j8 -x1 --input-file="$work/aria2.input" --file-allocation=none \
      --auto-file-renaming=false --allow-overwrite=true --console-log-level=error --summary-interval=0 \
      --max-tries=3 --ca-certificate="$work/cert.pem")
    aria[$p]+="$t "
    rm -rf "$work/curl"; mkdir -p "$work/curl"; sync
    t=$(cd "$work/curl" && timed curl -sS --fail --parallel --parallel-max 64 --http2 --create-dirs \
      --cacert "$work/cert.pem" --retry 2 -K "$work/curl.config")
    curl[$p]+="$t "
  done
done
link_down
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

stages() {  # FILE: per stage, mean length and mean idle over the rounds
  awk -F'\t' -v n="$ROUNDS" '{ if (!($1 in len)) order[++k] = $1; len[$1] += $2; idle[$1] += $3 }
    END { for (i = 1; i <= k; ++i) printf "      %6.2fs, idle %5.2fs  %s\n", len[order[i]] / n, idle[order[i]] / n, order[i] }' "$1"
}

echo "files: $aria_files ($(awk -v b="$fresh_bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB with the documents); $ROUNDS interleaved rounds; load $load_before before, $load_after after; medians"
for p in $PROFILES; do
  IFS=: read -r rtt rate loss proto <<<"$p"
  read -ra a <<<"${aria[$p]}"; ma=$(median "${a[@]}")
  read -ra c <<<"${curl[$p]}"; mc=$(median "${c[@]}")
  ff=$(floor_of "$fresh_bytes" 6 "$rtt" "$rate" "$loss"); fs=$(floor_of "$start_bytes" 5 "$rtt" "$rate" "$loss")
  echo "${rtt} ms, ${rate} Mbit/s, ${loss} % loss, $([ "${proto:-h2}" = h1 ] && echo "HTTP/1.1 only" || echo "HTTP/2 offered"): aria2c -j8 ${ma}s (${a[*]}), floor ${ff}s fresh, ${fs}s start"
  echo "  curl --parallel ${mc}s (${c[*]})  ratio to the floor $(ratio "$mc" "$ff")"
  for key in launcher ${COMPARE:+compare}; do
    [ "$key" = compare ] && echo "  -- COMPARE=$COMPARE"
    read -ra f <<<"${fresh[$key|$p]}"; read -ra s <<<"${start[$key|$p]}"
    mf=$(median "${f[@]}"); ms=$(median "${s[@]}")
    echo "  fresh  ${mf}s (${f[*]})  ratio to the floor $(ratio "$mf" "$ff"), to aria2c $(ratio "$mf" "$ma"), to curl $(ratio "$mf" "$mc")"
    stages "$work/idle-fresh-$key-$p"
    echo "  start  ${ms}s (${s[*]})  ratio to the floor $(ratio "$ms" "$fs") (goal ≤ 1.5)"
    stages "$work/idle-start-$key-$p"
    if [ "$key" = launcher ]; then
      read -ra pn <<<"${pinned[$p]}"; mp=$(median "${pn[@]}")
      fp=$(floor_of "$(stat -c %s "$world/www/pinned/manifest.json")" 4 "$rtt" "$rate" "$loss")
      echo "  pinned start ${mp}s (${pn[*]})  ratio to its floor ${fp}s $(ratio "$mp" "$fp") (goal ≤ 1.25)"
      stages "$work/idle-pinned-$p"
    fi
  done
done
