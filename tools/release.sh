#!/usr/bin/env bash
# Makes the files a player downloads, in one folder:
#   tarnwick-launcher          the portable executable (one static file, needs no library)
#   tarnwick-launcher.sha256   its SHA-256 sum, for `sha256sum -c`
#   tarnwick.desktop           an optional menu entry, with tarnwick.png (the 256 px icon)
#   tarnwick-publish           the operators' tool (README, "For operators"), linked the same way
# The binary is built by the release preset and checked by tools/check-portable.sh first; a binary
# that would not run on other distributions is not released.
#
# Usage: tools/release.sh [OUT_DIR]      (default: build/release-files)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

out=${1:-build/release-files}
bash tools/check-portable.sh

rm -rf "$out"
mkdir -p "$out"
install -m 0755 build/release/tarnwick-launcher "$out/tarnwick-launcher"
bash tools/dev-build.sh --preset release tarnwick-publish >/dev/null
install -m 0755 build/release/tarnwick-publish "$out/tarnwick-publish"
install -m 0644 java/icon-256.png "$out/tarnwick.png"
# Exec and Icon by name: the player puts the launcher on PATH (~/.local/bin) and the icon into the
# icon theme (~/.local/share/icons/hicolor/256x256/apps), as the README says.
cat >"$out/tarnwick.desktop" <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Tarnwick
Comment=Лаунчер игры для сервера Tarnwick
Exec=tarnwick-launcher
Icon=tarnwick
Terminal=false
Categories=Game;
ENTRY
(cd "$out" && sha256sum tarnwick-launcher >tarnwick-launcher.sha256)

# A security fix to any of these means a new release of the launcher: they are inside the file.
echo "release: linked into the binary:"
stdcxx=$(dpkg -S "$(readlink -f "$(g++ -print-file-name=libstdc++.a)")" | cut -d: -f1)
for p in libc6-dev "$stdcxx" libssl-dev libc-ares-dev libnghttp2-dev libarchive-dev libminizip-dev zlib1g-dev libfmt-dev nlohmann-json3-dev; do
  printf '  %-22s %s\n' "$p" "$(dpkg-query -W -f='${Version}' "$p")"
done
printf '  %-22s %s (Debian source, built by tools/lib/build-deps.sh)\n' libcurl "$(cut -d' ' -f2 build/deps/curl/.stamp)"
echo "release: $(cd "$out" && pwd)"
ls -l "$out"
cat "$out/tarnwick-launcher.sha256"
