#!/usr/bin/env bash
# Proves that the release binary runs on any current x86-64 Linux desktop:
#  1. it needs no shared library but glibc's (libc, libm, the loader) and libgcc_s, no glibc symbol
#     version newer than 2.34 (RHEL 9; Ubuntu 22.04 has 2.35) and no libstdc++ symbol version at all;
#  2. in a root holding nothing but those four libraries and a few /etc files (a chroot inside a private
#     mount namespace), `-h` works and a complete `-verify` installs the local world over HTTP and over
#     HTTPS; the HTTPS run finds its CA where Fedora keeps it, not where Debian does.
# Builds the release preset first. Part 2 needs root and is skipped (and said so) without it.
#
# Usage: tools/check-portable.sh [BINARY]      (default: build/release/tarnwick-launcher, built here)
set -euo pipefail
cd "$(dirname "$0")/.."

max_glibc=2.34
allowed_libs=(libc.so.6 libm.so.6 libgcc_s.so.1 ld-linux-x86-64.so.2)

binary=${1:-}
if [ -z "$binary" ]; then
  echo "portable: building the release preset"
  cmake --preset release >/dev/null
  cmake --build --preset release --target tarnwick-launcher -- -j2 >/dev/null
  binary=build/release/tarnwick-launcher
fi
binary=$(readlink -f "$binary")
problems=()

# ---- 1. what the binary asks of the system ----
while read -r lib; do
  ok=0
  for a in "${allowed_libs[@]}"; do [ "$lib" = "$a" ] && ok=1; done
  [ $ok -eq 1 ] || problems+=("needs the shared library $lib")
done < <(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
while read -r lib; do
  ok=0
  for a in "${allowed_libs[@]}"; do [ "$lib" = "$a" ] && ok=1; done
  [ $ok -eq 1 ] || problems+=("ldd lists $lib")
done < <(ldd "$binary" | awk '$1 != "linux-vdso.so.1" { n = $1; sub(".*/", "", n); print n }')

versions=$(readelf --version-info --wide "$binary" | sed -n 's/.*Name: \([A-Z_]*[0-9][0-9.]*\).*/\1/p' | sort -u)
for v in $versions; do
  case $v in
    GLIBCXX_* | CXXABI_*) problems+=("needs the libstdc++ symbol version $v") ;;
    GLIBC_*)
      n=${v#GLIBC_}
      if [ "$(printf '%s\n%s\n' "$n" "$max_glibc" | sort -V | tail -n 1)" != "$max_glibc" ]; then
        problems+=("needs $v: $(objdump -T "$binary" | awk -v v="($v)" '$0 ~ v { print $NF }' | sort -u | tr '\n' ' ')")
      fi ;;
  esac
done

size=$(stat -c %s "$binary")
echo "portable: $binary is $size bytes ($((size / 1024)) KiB) stripped; needs $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
echo "portable: symbol versions: $(echo $versions)"
if ((${#problems[@]})); then
  printf 'portable: FAILED: %s\n' "${problems[@]}"
  exit 1
fi

# ---- 2. a run in a root that holds only glibc, libgcc_s and /etc ----
if [ "$(id -u)" -ne 0 ]; then
  echo "portable: the run in a minimal root needs root; skipped"
  exit 0
fi

export TMPDIR=${TMPDIR:-/tmp}
work=$(mktemp -d "${TMPDIR%/}/tarnwick-portable-XXXXXX")
world=$work/world
root=$work/root
cleanup() {
  python3 tools/world/world.py stop "$world" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$root"/{etc,proc,tmp,game-http,game-https,home} "$root/etc/pki/tls/certs"
chmod 1777 "$root/tmp"
cp "$binary" "$root/tarnwick-launcher"
# The libraries at the paths this machine's loader resolves them to, the loader where the binary names it.
interp=$(readelf -l "$binary" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
mkdir -p "$root$(dirname "$interp")"
cp -L "$interp" "$root$interp"
while read -r path; do
  mkdir -p "$root$(dirname "$path")"
  cp -L "$path" "$root$path"
done < <(ldd "$binary" | awk '$3 ~ /^\// { print $3 }')
printf 'root:x:0:0:root:/home:/nonexistent\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$root/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"
: >"$root/etc/resolv.conf"

extra=$(cd "$root" && find . -type f ! -path './etc/*' ! -name tarnwick-launcher | sort | tr '\n' ' ')
echo "portable: minimal root holds $extra and /etc"

in_root() {  # runs the launcher in the minimal root, with nothing of this environment; args are its own
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/home \
    "TARNWICK_VERSION_LIST_URL=$TARNWICK_VERSION_LIST_URL" "TARNWICK_ASSET_STORE_URL=$TARNWICK_ASSET_STORE_URL" \
    unshare -m --propagation private sh -c 'r=$1; shift; mount -t proc proc "$r/proc" && exec chroot "$r" /tarnwick-launcher "$@"' \
    sh "$root" "$@" </dev/null
}

TARNWICK_VERSION_LIST_URL= TARNWICK_ASSET_STORE_URL=
if ! out=$(in_root -h 2>&1); then
  echo "$out"; echo "portable: FAILED: -h in the minimal root"; exit 1
fi
echo "portable: -h in the minimal root: ok"

echo "portable: generating the local world"
python3 tools/world/world.py generate "$world" --variant small --client "" >/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cp "$work/cert.pem" "$root/etc/pki/tls/certs/ca-bundle.crt"

for scheme in http https; do
  tls=()
  [ "$scheme" = https ] && tls=(--tls "$work/cert.pem" "$work/key.pem")
  python3 tools/world/world.py start "$world" "${tls[@]}" >/dev/null
  set -a; . "$world/server.env"; set +a
  if ! out=$(in_root -dir "/game-$scheme" -url "$TARNWICK_BASE_URL" -verify 2>&1); then
    echo "$out" | tail -n 20
    echo "portable: FAILED: -verify over $scheme in the minimal root"
    exit 1
  fi
  python3 tools/world/world.py stop "$world" >/dev/null
  # A complete install of the fresh game directory repairs every file of the world.
  fixed=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["fresh_fixed"])' "$world/expect.json")
  if ! grep -q "исправлено файлов: $fixed\$" <<<"$out"; then
    echo "$out" | tail -n 20
    echo "portable: FAILED: -verify over $scheme did not repair the $fixed files of a fresh install"
    exit 1
  fi
  echo "portable: -verify over $scheme in the minimal root: ok ($(echo "$out" | tail -n 1))"
done
echo "portable: ok"
