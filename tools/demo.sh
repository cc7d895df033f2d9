#!/usr/bin/env bash
# The launcher's main job, end to end, without network: a local distribution and publisher mirror of the
# real shape (jlink-made Java runtime, 1.5.1 libraries and natives, 749 assets over 468 objects, a stand-in
# game client) served by nginx on 127.0.0.1, and the release build run against it in a fresh game
# directory. With a display the window opens as a player sees it; without one, console mode plays.
#
# Usage: tools/demo.sh [launcher options...]     e.g. tools/demo.sh -verify
# Environment: DEMO_GAME_DIR (default: a new directory under build/demo-games), DEMO_NAME (console mode).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

echo "demo: building the launcher (release)"
cmake --preset release >/dev/null
bash tools/dev-build.sh --preset release >/dev/null

# The stand-in game client (built with the launcher): it opens a window, prints what it was given and
# exits after a while.
client_jar=build/release/java/substitute-client.jar

world=build/demo/world
if [ ! -f "$world/.generated-with" ] || [ "$(cat "$world/.generated-with")" != "$(sha1sum "$client_jar" tools/world/world.py)" ]; then
  echo "demo: generating the local world (the first time this makes a Java runtime with jlink)"
  python3 tools/world/world.py generate "$world" --variant full --java jlink --client "$client_jar"
  sha1sum "$client_jar" tools/world/world.py > "$world/.generated-with"
fi

python3 tools/world/world.py start "$world" >/dev/null
trap 'python3 tools/world/world.py stop "$world" >/dev/null 2>&1 || true' EXIT
set -a; . "$world/server.env"; set +a
echo "demo: distribution at $TARNWICK_BASE_URL"

game_dir=${DEMO_GAME_DIR:-}
if [ -z "$game_dir" ]; then
  mkdir -p build/demo-games
  game_dir=$(mktemp -d "$PWD/build/demo-games/game-XXXX")
fi
echo "demo: game directory $game_dir"
export SUBSTITUTE_CLIENT_MODE=${SUBSTITUTE_CLIENT_MODE:-exitAfter:20000:0}

launcher=build/release/tarnwick-launcher
args=(-dir "$game_dir" -url "$TARNWICK_BASE_URL")
status=0
if [ $# -gt 0 ]; then
  "$launcher" "${args[@]}" "$@" || status=$?
elif [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "demo: display $DISPLAY found — opening the launcher window"
  "$launcher" "${args[@]}" || status=$?
else
  echo "demo: no display — running console mode (-nogui) instead of the window"
  name_args=()
  [ -t 0 ] || name_args=(-name "${DEMO_NAME:-Гость}")
  "$launcher" "${args[@]}" -nogui "${name_args[@]}" || status=$?
fi
echo "demo: launcher exited with status $status"
if [ -f "$game_dir/logs/game.log" ]; then
  echo "demo: the stand-in game's log ($game_dir/logs/game.log):"
  sed 's/^/    /' "$game_dir/logs/game.log" | head -n 30
fi
exit $status
