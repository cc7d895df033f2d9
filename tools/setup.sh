#!/usr/bin/env bash
# Installs every Debian package the launcher needs to build, test, fuzz and benchmark.
# Idempotent: packages already present are left as they are, and apt is only asked when something is missing.
# Then builds the static libraries the portable release binary needs (tools/lib/build-deps.sh, once per machine).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libzip-dev libminizip-dev libarchive-dev nlohmann-json3-dev libfmt-dev
  libssl-dev zlib1g-dev libcpp-httplib-dev libgtest-dev googletest
  openjdk-17-jdk-headless openjdk-17-jdk junit4
  xvfb xauth xdotool xclip imagemagick x11-utils libx11-dev
  nginx-light aria2 time strace util-linux procps tmux bsdextrautils openssl dpkg-dev binutils
  libc-ares-dev libnghttp2-dev python3-dnslib debootstrap iproute2
  clang-16 libclang-rt-16-dev clang-format-16
  fonts-dejavu-core
  liblwjgl-java liblwjgl-java-jni libgl1-mesa-dri libglx-mesa0 x11-xserver-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
# tools/test.sh passes --packages-only and builds the static libraries itself, while it compiles.
[ "${1:-}" = --packages-only ] || bash "$(dirname "$0")/lib/build-deps.sh"
