#!/usr/bin/env bash
# Proves that the release binary runs on any x86-64 Linux:
#  1. it is one static PIE: no program interpreter, no shared library, at most 8 MB stripped;
#  2. in a root holding nothing but the binary, /etc/hosts, /etc/resolv.conf and a CA bundle (a chroot
#     inside private mount and network namespaces), `-h` works and a complete `-verify` installs the
#     local world over HTTP and over HTTPS, the server addressed by a name that /etc/hosts gives; the
#     CA sits where Fedora keeps it, not where Debian does; with an OPENSSL_CONF that activates the
#     legacy provider, an HTTPS -verify reads nothing of it and opens no shared object;
#  3. the same over HTTPS with the name answered by DNS (a small server on 127.0.0.1:53 of the network
#     namespace, the short name completed by a `search` domain), and an unknown name fails with a
#     message that names it;
#  4. a `-verify` over HTTPS in a Debian 11 root (glibc 2.31), made by debootstrap from the configured
#     Debian mirror once and kept in /var/cache/tarnwick-portable; skipped, with the reason, when the
#     machine cannot make one.
# The runs of 3 and 4 are traced: the launcher must never reach glibc's NSS files, its gconv modules or
# any shared object, although the Debian root has all of them.
# Without BINARY, builds the release preset first. Parts 2 to 4 need root and are skipped (and said so)
# without it. Test traffic never leaves the machine: every run happens in a network namespace of its
# own (only debootstrap, when it makes the Debian root, talks to the mirror).
#
# Usage: tools/check-portable.sh [BINARY]      (default: build/release/tarnwick-launcher, built here)
set -euo pipefail
script=$(readlink -f "$0")
cd "$(dirname "$0")/.."

max_bytes=8000000
world_name=world.tarnwick.test
cache=/var/cache/tarnwick-portable

# ---- runs inside the namespaces (the script calls itself) ----
if [ "${1:-}" = --runs ]; then
  binary=$2 debian=$3
  ip link set lo up

  export TMPDIR=${TMPDIR:-/tmp}
  work=$(mktemp -d "${TMPDIR%/}/tarnwick-portable-XXXXXX")
  world=$work/world
  dns_pid=
  cleanup() {
    python3 tools/world/world.py stop "$world" >/dev/null 2>&1 || true
    [ -z "$dns_pid" ] || kill "$dns_pid" 2>/dev/null || true
    for m in "$work"/*/proc "$work/debian"; do umount "$m" 2>/dev/null || true; done
    rm -rf "$work"
  }
  trap cleanup EXIT

  make_root() {  # dir, hosts line for the world's name (or empty), resolv.conf text, CA path in the root
    local root=$1
    mkdir -p "$root"/{etc,proc,tmp,game,home} "$root$(dirname "$4")"
    chmod 1777 "$root/tmp"
    cp "$binary" "$root/tarnwick-launcher"
    printf '127.0.0.1 localhost\n::1 localhost\n%s' "$2" >"$root/etc/hosts"
    printf '%s' "$3" >"$root/etc/resolv.conf"
    cp "$work/cert.pem" "$root$4"
    mount -t proc proc "$root/proc"
  }
  trace=
  in_root() {  # root, then the launcher's arguments; runs it with nothing of this environment
    local root=$1; shift
    local tracer=()
    [ -z "$trace" ] || tracer=(strace -f -qq -s 4096 -e trace=%file -o "$trace")
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/home \
      "TARNWICK_VERSION_LIST_URL=$TARNWICK_VERSION_LIST_URL" "TARNWICK_ASSET_STORE_URL=$TARNWICK_ASSET_STORE_URL" \
      "${tracer[@]}" chroot "$root" /tarnwick-launcher "$@" </dev/null
  }
  # Fails when a traced run of the launcher touched one of the files glibc reads only on its way to
  # loading shared objects (NSS: passwd, group, services, gai.conf; gconv modules), or opened a shared
  # object. c-ares reads /etc/nsswitch.conf and /etc/host.conf itself, for the order of its sources.
  # What the chroot program does before it becomes the launcher is not the launcher's; the game's
  # natives are written into the game directory through a directory descriptor.
  loads_nothing() {  # what, trace file, game directory as the launcher sees it
    local seen
    seen=$(awk '/execve\("\/tarnwick-launcher"/ && / = 0$/ { f = 1 } f' "$2" | grep -v "\"$3/" |
      grep -E '"/etc/(passwd|group|services|gai\.conf)"|gconv|open(at2?)?\((AT_FDCWD, )?"[^"]*\.so(\.[0-9]+)*"' || true)
    if [ -n "$seen" ]; then
      echo "$seen"; echo "portable: FAILED: $1 reached for glibc's loadable parts (above)"; exit 1
    fi
    [ -n "$(awk '/execve\("\/tarnwick-launcher"/ && / = 0$/' "$2")" ] || {
      echo "portable: FAILED: $1: the trace holds no start of the launcher"; exit 1; }
  }
  serve() {  # scheme, the server's name in its URLs
    local tls=()
    [ "$1" = https ] && tls=(--tls "$work/cert.pem" "$work/key.pem")
    python3 tools/world/world.py start "$world" "${tls[@]}" --host "$2" >/dev/null
    set -a; . "$world/server.env"; set +a
  }
  verify() {  # what, root; a complete install of the fresh game directory repairs every file of the world
    local out
    rm -rf "$2/game"; mkdir -p "$2/game"
    if ! out=$(in_root "$2" -dir /game -url "$TARNWICK_BASE_URL" -verify 2>&1); then
      echo "$out" | tail -n 20
      echo "portable: FAILED: -verify $1"
      exit 1
    fi
    if ! grep -q "исправлено файлов: $fixed\$" <<<"$out"; then
      echo "$out" | tail -n 20
      echo "portable: FAILED: -verify $1 did not repair the $fixed files of a fresh install"
      exit 1
    fi
    echo "portable: -verify $1: ok ($(echo "$out" | tail -n 1))"
  }

  echo "portable: generating the local world"
  python3 tools/world/world.py generate "$world" --variant small --client "" >/dev/null
  fixed=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["fresh_fixed"])' "$world/expect.json")
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$world_name" \
    -addext "subjectAltName=DNS:$world_name,DNS:world,IP:127.0.0.1" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

  # 2. Names from /etc/hosts; no DNS server answers.
  root=$work/minimal
  make_root "$root" "127.0.0.1 $world_name
" "nameserver 127.0.0.1
" /etc/pki/tls/certs/ca-bundle.crt
  echo "portable: minimal root holds $(cd "$root" && find . -path ./proc -prune -o -type f -print | sort | tr '\n' ' ')"
  TARNWICK_VERSION_LIST_URL= TARNWICK_ASSET_STORE_URL=
  if ! out=$(in_root "$root" -h 2>&1); then
    echo "$out"; echo "portable: FAILED: -h in the minimal root"; exit 1
  fi
  echo "portable: -h in the minimal root: ok"
  for scheme in http https; do
    serve "$scheme" "$world_name"
    verify "over $scheme in the minimal root, $world_name from /etc/hosts" "$root"
    python3 tools/world/world.py stop "$world" >/dev/null
  done

  # The host's OpenSSL configuration is never read: one that activates the legacy provider would make
  # libcrypto load the host's provider module and a second libcrypto with it.
  printf 'openssl_conf = init\n[init]\nproviders = providers\n[providers]\ndefault = on\nlegacy = on\n[on]\nactivate = 1\n' \
    >"$work/openssl.cnf"
  serve https 127.0.0.1
  mkdir -p "$work/conf-game" "$work/conf-home"
  if ! out=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/conf-home" OPENSSL_CONF="$work/openssl.cnf" \
    SSL_CERT_FILE="$work/cert.pem" "TARNWICK_VERSION_LIST_URL=$TARNWICK_VERSION_LIST_URL" \
    "TARNWICK_ASSET_STORE_URL=$TARNWICK_ASSET_STORE_URL" strace -f -qq -s 4096 -e trace=%file -o "$work/trace" \
    "$binary" -dir "$work/conf-game" -url "$TARNWICK_BASE_URL" -verify 2>&1 </dev/null) ||
    ! grep -q "исправлено файлов: $fixed\$" <<<"$out"; then
    echo "$out" | tail -n 20; echo "portable: FAILED: -verify over https with OPENSSL_CONF set"; exit 1
  fi
  # (The game's natives are written into the game directory, through a directory descriptor.)
  if grep -F "$work/openssl.cnf" "$work/trace" ||
    grep -v "$work/conf-game/" "$work/trace" | grep -E 'open(at2?)?\((AT_FDCWD, )?"[^"]*\.so(\.[0-9]+)*"'; then
    echo "portable: FAILED: with OPENSSL_CONF set the launcher opened its file or a shared object (above)"; exit 1
  fi
  echo "portable: OPENSSL_CONF activating the legacy provider is not read, no shared object opened: ok"
  python3 tools/world/world.py stop "$world" >/dev/null

  # 3. Names through DNS: "world" is completed by the search domain and answered by the server.
  root=$work/dns
  make_root "$root" "" "search tarnwick.test
nameserver 127.0.0.1
" /etc/pki/tls/certs/ca-bundle.crt
  # Debian's python3, whose dnslib tools/setup.sh installs, whatever python3 comes first on PATH.
  /usr/bin/python3 tools/world/dns.py "$work/dns-ready" "$world_name" &
  dns_pid=$!
  for _ in $(seq 100); do [ -e "$work/dns-ready" ] || sleep 0.05; done
  [ -e "$work/dns-ready" ] || { echo "portable: FAILED: the DNS server did not start"; exit 1; }
  serve https world
  trace=$work/dns-trace
  verify "over https in the minimal root, world.tarnwick.test through DNS" "$root"
  trace=
  loads_nothing "the install with names through DNS" "$work/dns-trace" /game
  unknown=${TARNWICK_BASE_URL/world:/nowhere.tarnwick.test:}
  if out=$(in_root "$root" -dir /game -url "$unknown" -verify 2>&1); then
    echo "$out" | tail -n 5; echo "portable: FAILED: -verify against an unknown name succeeded"; exit 1
  fi
  if ! grep -q 'Could not resolve host: nowhere.tarnwick.test' <<<"$out"; then
    echo "$out" | tail -n 5; echo "portable: FAILED: an unknown name did not fail with a message naming it"; exit 1
  fi
  echo "portable: an unknown name fails: ok ($(grep -m 1 'Could not resolve host' <<<"$out"))"
  python3 tools/world/world.py stop "$world" >/dev/null

  # 4. A Debian 11 root, written to through an overlay so that the kept copy stays as debootstrap made it.
  if [ -n "$debian" ]; then
    root=$work/debian
    mkdir -p "$root" "$work/debian-upper" "$work/debian-work"
    mount -t overlay overlay -o "lowerdir=$debian,upperdir=$work/debian-upper,workdir=$work/debian-work" "$root"
    make_root "$root" "127.0.0.1 $world_name
" "nameserver 127.0.0.1
" /etc/ssl/certs/ca-certificates.crt
    serve https "$world_name"
    trace=$work/debian-trace
    verify "over https in a Debian 11 root ($(chroot "$root" ldd --version 2>/dev/null | head -n 1 | sed 's/.* //') glibc)" "$root"
    trace=
    # A full system: NSS modules, gconv modules and an nsswitch.conf that names them are all there.
    loads_nothing "the install in a Debian 11 root" "$work/debian-trace" /game
    python3 tools/world/world.py stop "$world" >/dev/null
  fi
  exit 0
fi

# The Debian 11 root: made once (about a minute), under a lock since several checks may run at once.
# `--prepare-root` makes only the root, so that tools/test.sh can fetch it while it compiles.
prepare_debian_root() {  # prints the root's path, or a line saying why there is none
  local mirror
  mirror=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
    sed -n -e 's/^URIs: *\([^ ]*\/debian\/\?\)$/\1/p' -e 's/^deb \(\[[^]]*\] \)\?\([^ ]*\/debian\/\?\) .*/\2/p' | sed -n 1p || true)
  if ! command -v debootstrap >/dev/null; then
    echo "portable: Debian 11 root skipped: debootstrap is not installed" >&2; return 1
  elif [ -z "$mirror" ]; then
    echo "portable: Debian 11 root skipped: no Debian mirror configured in /etc/apt" >&2; return 1
  fi
  mkdir -p "$cache"
  if (
    flock 9
    [ -e "$cache/bullseye/.tarnwick-complete" ] && exit 0
    echo "portable: making a Debian 11 root from $mirror (about a minute)" >&2
    rm -rf "$cache/bullseye" "$cache/bullseye.partial"
    debootstrap --variant=minbase bullseye "$cache/bullseye.partial" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
      tail -n 5 "$cache/debootstrap.log" >&2; exit 1; }
    mv "$cache/bullseye.partial" "$cache/bullseye"
    touch "$cache/bullseye/.tarnwick-complete"
  ) 9>"$cache/lock"; then
    echo "$cache/bullseye"
  else
    echo "portable: Debian 11 root skipped: debootstrap of bullseye from $mirror failed (log: $cache/debootstrap.log)" >&2
    return 1
  fi
}
if [ "${1:-}" = --prepare-root ]; then
  [ "$(id -u)" -eq 0 ] || { echo "portable: the Debian 11 root needs root; skipped"; exit 0; }
  prepare_debian_root >/dev/null || true
  exit 0
fi

binary=${1:-}
if [ -z "$binary" ]; then
  echo "portable: building the release preset"
  bash tools/dev-build.sh --preset release tarnwick-launcher >/dev/null
  binary=build/release/tarnwick-launcher
fi
binary=$(readlink -f "$binary")

# ---- 1. one static file ----
problems=()
interp=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
[ -z "$interp" ] || problems+=("asks for the program interpreter $interp")
while read -r lib; do
  problems+=("needs the shared library $lib")
done < <(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
size=$(stat -c %s "$binary")
[ "$size" -le $max_bytes ] || problems+=("is $size bytes, more than $max_bytes")
echo "portable: $binary is $size bytes ($((size / 1024)) KiB) stripped; $(file -b "$binary" | cut -d, -f1-2)"
if ((${#problems[@]})); then
  printf 'portable: FAILED: the binary %s\n' "${problems[@]}"
  exit 1
fi

# ---- 2 to 4. runs in roots that hold next to nothing ----
if [ "$(id -u)" -ne 0 ]; then
  echo "portable: the runs in minimal roots need root; skipped"
  exit 0
fi

debian=$(prepare_debian_root) || debian=
unshare -n -m --propagation private bash "$script" --runs "$binary" "$debian"
echo "portable: ok"
