#!/usr/bin/env bash
# Time from starting `quorvane --select` to its picture being on the screen, on a private display
# of the given size (the grab, and so the picture put on the screen, grows with it).
#
#   bench/select_start.sh [BINARY] [RUNS] [WxH]
#
# The picture is on the screen once a window of the process is viewable: the overlay's picture is
# its background, which the server paints as it maps the window. (A window program's window is
# viewable a little before its first paint, which favours it.) Each run ends the process by its
# pid. hyperfine times the whole cycle; the script's own loop reports start-to-viewable alone.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BINARY=${1:-$ROOT/build/quorvane}
RUNS=${2:-20}
SIZE=${3:-1920x1080}

if [[ "${1:-}" == "--once" ]]; then
  out=$(mktemp)
  start=$(date +%s%N)
  "$2" --select "$out" >/dev/null 2>&1 &
  pid=$!
  # Polled every few milliseconds: xdotool's own --sync waits half a second between looks.
  until xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; do sleep 0.002; done
  end=$(date +%s%N)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$out"
  echo $(((end - start) / 1000000))
  exit 0
fi

if [[ -z "${QUORVANE_ON_DISPLAY:-}" ]]; then
  export QUORVANE_ON_DISPLAY=1
  exec "$ROOT/tests/support/xvfb-run-private" -s "${SIZE}x24" --timeout 600 -- "$0" "$BINARY" "$RUNS" "$SIZE"
fi

"$0" --once "$BINARY" >/dev/null  # the binary and its libraries in the page cache
times=()
for _ in $(seq "$RUNS"); do times+=("$("$0" --once "$BINARY")"); done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "$SIZE: start to the picture on the screen, $RUNS runs (ms): median" \
  "$(echo "$sorted" | sed -n "$(((RUNS + 1) / 2))p"), min $(echo "$sorted" | head -1)," \
  "max $(echo "$sorted" | tail -1)"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 2 --runs "$RUNS" --style basic "$0 --once $BINARY"
fi
