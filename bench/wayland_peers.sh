#!/usr/bin/env bash
# Whole processes on Wayland: one grab of the primary output written to a file, on a private
# headless sway (1920 x 1080, pixman renderer, run as nobody), measured by hyperfine in one run
# so that the ratios are comparable.
#
#   bench/wayland_peers.sh [BUILD_DIR]     (default: build; needs sway, swaybg, grim, hyperfine)
#
# Environment: RUNS (default 20), WARMUP (3), OUT (tables; default BUILD_DIR/wayland-peers),
# BEFORE (another build's quorvane, measured beside this one: before → after),
# GRAB_DIR (where the grabs are written; default a fresh folder under /var/tmp: a real disk, since
# on tmpfs fsync costs nothing).
#
# The commands:
#   quorvane --full F.bmp    screencopy into a memfd, the BMP written beside the target, fsync,
#                            renamed over it
#   grim -t ppm F.ppm        screencopy, raw PPM, no fsync
#   grim F.png               screencopy, PNG
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
OUT=${OUT:-$BUILD/wayland-peers}
mkdir -p "$OUT"
GRABS=${GRAB_DIR:-$(mktemp -d /var/tmp/quorvane-grabs-XXXXXX)}
RT=$(mktemp -d /tmp/quorvane-sway-XXXXXX)
SWAY_PID=
cleanup() {
  [[ -n "$SWAY_PID" ]] && kill "$SWAY_PID" 2>/dev/null && wait "$SWAY_PID" 2>/dev/null || true
  rm -rf "$RT"
  # Not `[[ ... ]] && rm`: under set -e its false test would fail the trap, and a finished run
  # would exit with status 1.
  if [[ -z "${GRAB_DIR:-}" ]]; then rm -rf "$GRABS"; fi
}
trap cleanup EXIT INT TERM

# The picture: grey ramps over the upper half, seeded random blocks below (as bench/peers.sh).
convert -size 1920x540 -define gradient:direction=east gradient:'#000000-#ffffff' \
  \( -size 275x109 xc: -seed 1 +noise Random -filter point -resize 700%x500% \) \
  -append -crop 1920x1080+0+0 +repage "$RT/picture.png"
printf 'output HEADLESS-1 mode 1920x1080 position 0 0 bg %s center #000000\ndefault_border none\nseat * hide_cursor 100\nxwayland disable\n' \
  "$RT/picture.png" > "$RT/sway.conf"
AS_NOBODY=()
if [[ $(id -u) -eq 0 ]]; then
  chown -R 65534:65534 "$RT"
  AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 700 "$RT"
env -u WAYLAND_DISPLAY -u DISPLAY XDG_RUNTIME_DIR="$RT" HOME="$RT" WLR_BACKENDS=headless \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${AS_NOBODY[@]}" sway -c "$RT/sway.conf" \
  >"$OUT/sway.log" 2>&1 &
SWAY_PID=$!
export XDG_RUNTIME_DIR=$RT
for _ in $(seq 200); do
  WAYLAND_DISPLAY=$(cd "$RT" && ls wayland-? 2>/dev/null | head -1) || true
  [[ -n "$WAYLAND_DISPLAY" ]] && grim -t ppm "$GRABS/probe.ppm" 2>/dev/null && break
  sleep 0.05
done
export WAYLAND_DISPLAY
# The background is up once grim no longer sees one flat colour.
for _ in $(seq 200); do
  grim -t ppm "$GRABS/probe.ppm"
  [[ $(convert "$GRABS/probe.ppm" -format '%k' info:) -gt 1000 ]] && break
  sleep 0.05
done

g=$GRABS/grab
before=()
if [[ -n "${BEFORE:-}" ]]; then
  [[ -x "$BEFORE" ]] || { echo "wayland_peers.sh: BEFORE=$BEFORE is no program" >&2; exit 1; }
  before=(-n "quorvane (before) --full F.bmp" "$BEFORE --full $g.bmp")
fi
hyperfine --shell=none --warmup "${WARMUP:-3}" --runs "${RUNS:-20}" --style basic \
  --prepare "rm -f $g.bmp $g.ppm $g.png" \
  --export-markdown "$OUT/wayland-peers.md" --export-json "$OUT/wayland-peers.json" \
  -n "quorvane --full F.bmp" "$BUILD/quorvane --full $g.bmp" "${before[@]}" \
  -n "grim -t ppm F.ppm" "grim -t ppm $g.ppm" \
  -n "grim F.png" "grim $g.png"
echo "Tables in $OUT/wayland-peers.md"
