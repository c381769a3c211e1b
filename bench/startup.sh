#!/usr/bin/env bash
# Time from starting Quorvane to its main window being on the screen, on a private display.
#
#   bench/startup.sh [BINARY] [RUNS]
#
# hyperfine times the whole cycle (start, wait until the window is viewable, end the process by
# its pid); the script's own loop reports start-to-visible alone, as a median over RUNS.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BINARY=${1:-$ROOT/build/quorvane}
RUNS=${2:-20}

if [[ "${1:-}" == "--once" ]]; then
  # One start: prints the milliseconds until the window is viewable.
  start=$(date +%s%N)
  "$2" >/dev/null 2>&1 &
  pid=$!
  # Polled every few milliseconds: xdotool's own --sync waits half a second between looks.
  until xdotool search --onlyvisible --name '^Quorvane$' >/dev/null 2>&1; do sleep 0.005; done
  end=$(date +%s%N)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo $(((end - start) / 1000000))
  exit 0
fi

if [[ -z "${QUORVANE_ON_DISPLAY:-}" ]]; then
  export QUORVANE_ON_DISPLAY=1
  exec "$ROOT/tests/support/xvfb-run-private" -s 1280x1024x24 -- "$0" "$BINARY" "$RUNS"
fi

"$0" --once "$BINARY" >/dev/null  # fonts and the binary in the page cache
times=()
for _ in $(seq "$RUNS"); do times+=("$("$0" --once "$BINARY")"); done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "start to main window viewable, $RUNS runs (ms): median $(echo "$sorted" | sed -n "$(((RUNS + 1) / 2))p")," \
  "min $(echo "$sorted" | head -1), max $(echo "$sorted" | tail -1)"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 2 --runs "$RUNS" --style basic "$0 --once $BINARY"
fi
