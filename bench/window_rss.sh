#!/usr/bin/env bash
# The window program's resident size at 3840 x 2160 x 24 (or SIZE) on a private display: idle,
# then after each of two full-screen grabs and two region grabs made with real clicks (xdotool);
# beside each, the peak so far (VmHWM), and both in frames (width × height × 4 bytes).
#
#   [SIZE=7680x4320x24] bench/window_rss.sh [WINDOW_PROGRAM]   (default: build/libexec/quorvane/quorvane)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
APP=${1:-$ROOT/build/libexec/quorvane/quorvane}
if [[ "${1:-}" != --inside ]]; then
  exec "$ROOT/tests/support/xvfb-run-private" -s "${SIZE:-3840x2160x24}" --timeout 120 -- "$0" --inside "$APP"
fi
APP=$2
size=${SIZE:-3840x2160x24}
w=${size%%x*}
rest=${size#*x}
h=${rest%%x*}
frame_kb=$((w * h * 4 / 1024))
"$APP" >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
# A shared segment's pages count in the resident size only once this process has touched them
# (the server writes a grab into them): its memory is what its whole size is, so the private
# pages plus the program's segments is the measure that counts every frame held.
rss() {
  local segments
  segments=$(awk -v pid="$pid" 'NR > 1 && $5 == pid { s += $4 } END { print s / 1024 + 0 }' /proc/sysvipc/shm)
  awk -v f="$frame_kb" -v seg="$segments" '/VmRSS/{r=$2} /VmHWM/{p=$2} /RssAnon/{a=$2} /RssFile/{b=$2}
    END{t=a+b+seg; printf "RSS %.1f MB (%.2f frames), peak %.1f MB (%.2f); private + segments %.1f MB (%.2f frames)\n",
        r/1024, r/f, p/1024, p/f, t/1024, t/f}' "/proc/$pid/status"
}
visible() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1; }
# Polls for a window state; the program's own steps take what they take.
until_visible() { for _ in $(seq 400); do [[ -n "$(visible "$1")" ]] && return 0; sleep 0.05; done; echo "no window $1" >&2; exit 1; }
until_gone() { for _ in $(seq 400); do [[ -z "$(visible "$1")" ]] && return 0; sleep 0.05; done; echo "window $1 stays" >&2; exit 1; }
# Idle: until the resident size has held for 2 s, longer than the layer keeps a spare block after
# a grab (a burst of grabs reuses it; an idle program gives it back).
settle() {
  local a b same=0
  a=$(rss)
  for _ in $(seq 80); do
    sleep 0.25
    b=$(rss)
    if [[ "$a" == "$b" ]]; then same=$((same + 1)); else same=0; a=$b; fi
    [[ $same -ge 8 ]] && return
  done
}
click_button() { xdotool mousemove --window "$(visible Quorvane)" "$1" 388 click 1; }

until_visible Quorvane; settle; echo "idle: $(rss)"
for i in 1 2; do
  click_button 60; until_gone Quorvane; until_visible Quorvane; settle; echo "after full grab $i: $(rss)"
done
for i in 1 2; do
  click_button 180; until_visible Form2
  # The selection window takes presses once it is maximized and tracking: wait for the crosshair's
  # first move to be possible by moving until the window is the one under the pointer.
  for _ in $(seq 100); do
    xdotool mousemove 100 100
    [[ "$(xdotool getmouselocation --shell | sed -n 's/^WINDOW=//p')" == "$(visible Form2)" ]] && break
    sleep 0.05
  done
  xdotool click 1 mousemove 900 700 click 1
  until_gone Form2; until_visible Quorvane; settle; echo "after region grab $i: $(rss)"
done
