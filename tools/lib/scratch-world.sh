# Sourced by scripts that need a throw-away local world: scratch_world NAME [world.py generate options...]
# makes $work (a scratch directory, removed at exit with the world stopped), generates $world in it,
# serves it on 127.0.0.1 and exports its addresses, with no proxy in the way.
scratch_world() {
  local name=$1; shift
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-$name-XXXXXX")
  world=$work/world
  trap 'python3 tools/world/world.py stop "$world" 2>/dev/null || true; rm -rf "$work"' EXIT
  python3 tools/world/world.py generate "$world" "$@" >/dev/null
  python3 tools/world/world.py start "$world" >/dev/null
  set -a; . "$world/server.env"; set +a
  export TARNWICK_VERSION_LIST_URL TARNWICK_ASSET_STORE_URL
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
}
