#!/usr/bin/env bash
# Builds and runs every test: the sanitized unit and end-to-end tests (under a virtual X display for
# the window tests) with a replay of the fuzz corpora, the concurrency tests under ThreadSanitizer, and
# the release build's own tests and portability checks.
# Usage: tools/test.sh            (everything; what CI runs)
#        tools/test.sh -R regex   (extra arguments go to the main ctest run only)
set -uo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --packages-only || exit 1

export TMPDIR=${TMPDIR:-/tmp}
log_dir=build/test-logs
mkdir -p "$log_dir"
export TARNWICK_WORLD_REGISTRY=$PWD/$log_dir/worlds.$$
: >"$TARNWICK_WORLD_REGISTRY"
passed=0; failed=0; status=0

# Fetched and built while the dev build compiles, since only the release build needs them: the static
# libcurl of the release (its configure script leaves a processor idle for most of its minute), and
# the Debian 11 root of the portability check (the check waits for it, under its lock, if need be).
deps_pid=
if [ $# -eq 0 ]; then
  bash tools/lib/build-deps.sh >"$log_dir/build-deps.log" 2>&1 &
  deps_pid=$!
  if [ "$(id -u)" -eq 0 ]; then
    bash tools/check-portable.sh --prepare-root >"$log_dir/debian-root.log" 2>&1 &
  fi
fi

# How long each stage took, printed at the end, so that a slow run says where its time went.
stage_times=()
stage_started=0
stage_done() { stage_times+=("$(printf '%-24s %5ds' "$1" $((SECONDS - stage_started)))"); stage_started=$SECONDS; }
stage_done setup

# Every C++ and Java file in the layout of .clang-format; the failure names the files and the fix.
if [ $# -eq 0 ]; then
  if bash tools/format.sh --check; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
  stage_done "format check"
fi

run_ctest() {  # name, then the ctest command
  local name=$1; shift
  local log="$log_dir/$name.log"
  "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$summary" ]; then
    local total fails
    fails=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
    failed=$((failed + fails)); passed=$((passed + total - fails))
  fi
  [ "$rc" -eq 0 ] || status=1
  stage_done "tests $name"
}

build() {  # preset; through the build lock, so that a developer's build of the same tree waits its turn
  local ok=0
  cmake --preset "$1" >/dev/null && bash tools/dev-build.sh --preset "$1" || { echo "build of preset $1 failed"; status=1; ok=1; }
  stage_done "build $1"
  return $ok
}

if build dev; then
  run_ctest dev xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" ctest --preset dev "$@"
fi
if [ $# -eq 0 ]; then
  if build tsan; then
    TSAN_OPTIONS="suppressions=$PWD/tools/lib/tsan.supp second_deadlock_stack=1" run_ctest tsan ctest --preset tsan
  fi
fi
# The release build: the transfer, download, archive, installation and launch tests against the very
# libraries the shipped binary links (with the static launcher itself), inside a network namespace of
# their own so that no name lookup leaves the machine; then the binary alone in minimal roots.
deps_ok=1
if [ -n "$deps_pid" ] && ! wait "$deps_pid"; then
  deps_ok=0; status=1; failed=$((failed + 1))
  echo "the static libraries of the release build failed to build:"; tail -n 20 "$log_dir/build-deps.log"
fi
if [ $# -eq 0 ] && [ "$deps_ok" -eq 1 ]; then
  if build release-tests; then
    netns=()
    if [ "$(id -u)" -eq 0 ]; then
      netns=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
    else
      echo "release tests: a network namespace needs root; they run in this one"
    fi
    run_ctest release-tests "${netns[@]}" xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" ctest --preset release-tests
    if bash tools/check-portable.sh build/release-tests/tarnwick-launcher; then passed=$((passed + 1)); else echo "portable release check failed"; failed=$((failed + 1)); status=1; fi
    stage_done "portable check"
  fi
fi

# Kill drill: a few SIGKILLs at random moments of a fresh install (tools/killdrill.sh -n 100 for a long one).
if [ $# -eq 0 ] && [ -x build/dev/tarnwick-launcher ]; then
  if bash tools/killdrill.sh -n 3 --no-build; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi
  stage_done "kill drill"
fi

# A test process killed mid-run cannot stop the nginx of its local world. The worlds this run started
# are listed in the registry; world.py stop ends a server only if its recorded pid is still that nginx.
if [ -f "$TARNWICK_WORLD_REGISTRY" ]; then
  while IFS= read -r world; do
    [ -f "$world/run/server.pid" ] && python3 tools/world/world.py stop "$world" >/dev/null 2>&1
  done <"$TARNWICK_WORLD_REGISTRY"
fi

wait
echo
printf '%s\n' "${stage_times[@]}"
echo "total: $passed passed, $failed failed in ${SECONDS}s"
exit $status
