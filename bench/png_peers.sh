#!/usr/bin/env bash
# `quorvane --full F.png` against the PNG peers, whole processes, on private Xvfb displays showing
# the desktop-like picture (bench/desktop_picture.py), measured by hyperfine in one run so that
# the ratios are comparable; then each command's file size.
#
#   bench/png_peers.sh [BUILD_DIR]     (default: build; scripts/install-deps --bench)
#
# Environment: RUNS (default 15), WARMUP (2), SIZES ("1920x1080x24 3840x2160x24"), OUT (default
# BUILD_DIR/png-peers), GRAB_DIR (where the grabs go; default a fresh folder under $TMPDIR or /tmp:
# a real disk, since on tmpfs the fsync that quorvane does costs nothing).
#
# The commands (none but quorvane syncs its file):
#   quorvane --full F.png        atomic and durable; libdeflate in bands on all processors
#   quorvane --full F.bmp        the same grab as BMP, for scale
#   scrot -o F.png, maim F.png, import -window root F.png
#   flameshot full -p F.png      when installed; in a D-Bus session of its own
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" == "--on-display" ]]; then
  size=$2 work=$3 out=$4 quorvane=$5 picture=$6
  display -window root "$picture" || true  # sets the root's background, then exits
  g=$work/grab
  commands=(
    "quorvane --full F.png" "$quorvane --full $g-quorvane.png"
    "quorvane --full F.bmp" "$quorvane --full $g-quorvane.bmp"
    "scrot F.png" "scrot -o $g-scrot.png"
    "maim F.png" "maim $g-maim.png"
    "import -window root F.png" "import -window root $g-import.png"
  )
  if command -v flameshot >/dev/null; then
    commands+=("flameshot full -p F.png" "flameshot full -p $g-flameshot.png")
  fi
  args=()
  for ((i = 0; i < ${#commands[@]}; i += 2)); do args+=(-n "${commands[i]}" "${commands[i + 1]}"); done
  hyperfine --warmup "${WARMUP:-2}" --runs "${RUNS:-15}" --style basic \
    --export-json "$out/png-peers-$size.json" --prepare "rm -f $g-*" "${args[@]}" >&2
  # One more run of each for its file.
  : >"$out/png-sizes-$size.txt"
  for ((i = 0; i < ${#commands[@]}; i += 2)); do
    rm -f "$g"-*
    sh -c "${commands[i + 1]}" >/dev/null 2>&1
    file=$(ls "$g"-* | head -n1)
    printf '%s\t%s\n' "${commands[i]}" "$(stat -c %s "$file")" >>"$out/png-sizes-$size.txt"
  done
  exit 0
fi

BUILD=$(cd "${1:-$ROOT/build}" && pwd)
QUORVANE=$BUILD/quorvane
[[ -x "$QUORVANE" ]] || { echo "png_peers.sh: no $QUORVANE; build first (scripts/build $BUILD)" >&2; exit 1; }
for tool in hyperfine scrot maim import display dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "png_peers.sh: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
OUT=${OUT:-$BUILD/png-peers}
mkdir -p "$OUT"
work=$(mktemp -d "${GRAB_DIR:-${TMPDIR:-/tmp}}/quorvane-png-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT

SIZES=${SIZES:-"1920x1080x24 3840x2160x24"}
for size in $SIZES; do
  echo "== $size" >&2
  w=${size%%x*} rest=${size#*x}
  h=${rest%%x*}
  /usr/bin/python3 "$ROOT/bench/desktop_picture.py" "$w" "$h" "$work/picture.png"
  # flameshot talks to itself over the session bus: the whole run gets one of its own.
  "$ROOT/tests/support/xvfb-run-private" --no-wm -s "$size" -- \
    dbus-run-session -- "$0" --on-display "$size" "$work" "$OUT" "$QUORVANE" "$work/picture.png"
done

fs=$(df -T "$work" | awk 'NR == 2 { print $2 }')
/usr/bin/python3 - "$OUT" "$fs" $SIZES >"$OUT/png-peers.md" <<'EOF'
import json, os, platform, statistics, sys
out, fs, sizes = sys.argv[1], sys.argv[2], sys.argv[3:]
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
print(f"Machine: {os.cpu_count()} CPUs, {cpu}; Linux {platform.release()}; load {os.getloadavg()[0]:.1f}; "
      f"grabs written to {fs}; Xvfb; hyperfine medians.\n")
label = lambda s: s.rsplit("x", 1)[0].replace("x", " × ") + " × " + s.rsplit("x", 1)[1]
for size in sizes:
    with open(os.path.join(out, f"png-peers-{size}.json")) as f:
        times = {r["command"]: statistics.median(r["times"]) * 1000 for r in json.load(f)["results"]}
    files = dict(l.rstrip("\n").split("\t") for l in open(os.path.join(out, f"png-sizes-{size}.txt")))
    files = {k: int(v) for k, v in files.items()}
    ours = "quorvane --full F.png"
    pngs = [c for c in times if c.endswith(".png") and c != ours]
    fastest = min(pngs, key=times.get)
    smallest = min(pngs, key=files.get)
    print(f"### {label(size)}\n")
    print("| Command | median ms | × quorvane | file KB | × smallest PNG peer |")
    print("|---|---:|---:|---:|---:|")
    for c, t in times.items():
        print(f"| `{c}` | {t:.1f} | {t / times[ours]:.2f} | {files[c] / 1024:.0f} | {files[c] / files[smallest]:.3f} |")
    print(f"\n- fastest PNG peer `{fastest}` / quorvane = {times[fastest] / times[ours]:.2f} (target ≥ 3); "
          f"quorvane's file / smallest peer's (`{smallest}`) = {files[ours] / files[smallest]:.3f} (target ≤ 1.10)\n")
EOF
cat "$OUT/png-peers.md"
