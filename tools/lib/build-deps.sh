#!/usr/bin/env bash
# Builds the static libraries the portable release binary links that Debian does not ship in a usable
# form: a minimal libcurl (HTTP and HTTPS only, on OpenSSL, zlib and nghttp2 for HTTP/2). Debian's own
# libcurl.a pulls in Kerberos, SASL, LDAP, p11-kit, libpsl and libidn2, some of which have no static
# archive at all, so the curl source package of the machine's own Debian release is configured with
# everything else switched off. nghttp2 is Debian's libnghttp2.a (libnghttp2-dev).
#
# Names are resolved by c-ares (Debian's libcares.a), which reads /etc/hosts and the DNS servers of
# /etc/resolv.conf itself: glibc's getaddrinfo would load the host's NSS modules, which a static
# binary cannot do safely. OpenSSL's automatic configuration load is off; the launcher initialises
# OpenSSL itself without the host's openssl.cnf.
#
# The result lands in build/deps/curl (include/, lib/libcurl.a) and is built once per machine: a stamp
# holding the source version, the nghttp2 version and the configure options says whether the cached
# build is still good.
# Called by tools/setup.sh; runs as root (or with sudo) because it may add a deb-src entry to apt.
set -euo pipefail
cd "$(dirname "$0")/../.."

deps=$PWD/build/deps
prefix=$deps/curl
configure_options=(
  --disable-shared --enable-static --with-pic
  --with-openssl --with-zlib --enable-ares --disable-openssl-auto-load-config
  --without-ca-bundle --without-ca-path --without-ca-fallback
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb
  --disable-unix-sockets
  --disable-alt-svc --disable-hsts --disable-doh --disable-netrc --disable-dateparse
  --disable-sspi --disable-tls-srp --disable-cookies --disable-websockets
  --without-libpsl --without-libidn2 --with-nghttp2 --without-nghttp3 --without-ngtcp2
  --without-quiche --without-msh3 --without-brotli --without-zstd --without-libssh
  --without-libssh2 --without-wolfssh --without-librtmp --without-gssapi --without-libgsasl
  --without-hyper --without-winidn
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# The curl version this Debian release ships; the cached build must be of it.
wanted_version=$(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev 2>/dev/null || true)
nghttp2_version=$(dpkg-query -W -f='${Version}' libnghttp2-dev 2>/dev/null || true)
[ -n "$nghttp2_version" ] || { echo "build-deps: libnghttp2-dev is missing (tools/setup.sh installs it)" >&2; exit 1; }
stamp_text="curl $wanted_version nghttp2 $nghttp2_version $(printf '%s ' "${configure_options[@]}")"
if [ -f "$prefix/lib/libcurl.a" ] && [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$stamp_text" ]; then
  echo "build-deps: static libcurl $wanted_version present"
  exit 0
fi

# A deb-src entry for the Debian mirror and suites this machine already uses.
if ! apt-cache showsrc curl 2>/dev/null | grep -q '^Package: curl'; then
  echo "build-deps: adding deb-src entries for the configured Debian mirror"
  src_list=/etc/apt/sources.list.d/tarnwick-deb-src.sources
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
    # deb822 stanzas of type deb whose URIs are Debian's, copied with type deb-src.
    awk -v RS= -v ORS='\n\n' '/(^|\n)Types:[^\n]*deb([ \n]|$)/ && /(^|\n)URIs:[^\n]*debian/ {
      sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" >>"$tmp"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $0 ~ /debian/ {
      i = 2; opts = ""
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
      printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n\n", $i, $(i + 1), comps }' "$f" >>"$tmp"
  done
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "build-deps: no Debian mirror found in /etc/apt to take the curl source package from" >&2
    exit 1
  fi
  "${sudo_cmd[@]}" install -m 0644 "$tmp" "$src_list"
  rm -f "$tmp"
  "${sudo_cmd[@]}" apt-get update -qq
fi

echo "build-deps: building a minimal static libcurl $wanted_version (about a minute)"
rm -rf "$deps/curl-src" "$prefix"
mkdir -p "$deps/curl-src"
(cd "$deps/curl-src" && apt-get source -qq "curl=$wanted_version" >/dev/null 2>&1 || apt-get source -qq curl >/dev/null)
src=$(find "$deps/curl-src" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
[ -n "$src" ] || { echo "build-deps: apt-get source curl gave no source tree" >&2; exit 1; }

log=$deps/curl-build.log
(
  cd "$src"
  CFLAGS="-O2 -ffunction-sections -fdata-sections" ./configure --prefix="$prefix" "${configure_options[@]}"
  make -C lib -j"$(nproc)"
  make -C lib install
  make -C include install
) >"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "build-deps: curl build failed (log: $log)" >&2; exit 1; }
rm -rf "$deps/curl-src"
echo "$stamp_text" >"$prefix/.stamp"
echo "build-deps: static libcurl $wanted_version in $prefix"
