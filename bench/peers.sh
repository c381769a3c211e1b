#!/usr/bin/env bash
# Whole processes against the peers: one grab of the full screen written to a file, on private
# Xvfb displays, measured by hyperfine in one run so that the ratios are comparable.
#
#   bench/peers.sh [BUILD_DIR]          (default: build; needs hyperfine, scrot, maim, imagemagick)
#
# Environment: RUNS (default 20), WARMUP (3), SIZES ("1920x1080x24 3840x2160x24"),
# BEFORE (another build's quorvane, measured beside this one in every comparison: before → after),
# OUT (where the tables and hyperfine's exports go; default BUILD_DIR/peers),
# GRAB_DIR (where the grabs are written; default a fresh folder under $TMPDIR or /tmp: it must be
# a real disk, since on tmpfs fsync costs nothing).
#
# The commands:
#   quorvane --full F.bmp     atomic (new file renamed over the target) and durable (fsync)
#   plain_grab F.bmp          bench/plain_grab.c: one XGetImage, rows turned in place, one
#                             writev, fsync; the floor for a program that writes this file
#   plain_grab -n F.bmp       the same without fsync: what durability costs (maim, scrot,
#                             import and xwd do not sync)
#   xwd -root -out F          a raw dump, no BMP, no fsync
#   import -window root F.bmp ImageMagick
#   scrot F.png, maim F.png   PNG
#   maim -f bmp F.bmp
# Every output file is removed before each run, so that every command creates a new file.
#
# The fixed cost, apart (hyperfine discards the output; each a run of its own):
#   quorvane --version        against grim -h, xwd -help and scrot --version: exec, loading and
#                             the arguments, nothing else
#   quorvane --full -         against xwd -root -silent, both to standard output (/dev/null): the
#                             grab with no file and no fsync, at each size
# Every run is made at real-time priority (chrt -f) where that is allowed, so that a busy
# machine's other work does not land on one command more than on another.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" == "--on-display" ]]; then
  # Inner part, on a private display: paint the picture, measure, export.
  size=$2 work=$3 out=$4 quorvane=$5 before=${6:-}
  w=${size%%x*}
  rest=${size#*x}
  h=${rest%%x*}
  # The test picture: grey ramps over the upper half, random 7 x 5 blocks (seeded) below. Random
  # blocks keep the PNG encoders honest; the ramps are what a desktop compresses well.
  convert -size "${w}x$((h / 2))" -define gradient:direction=east gradient:'#000000-#ffffff' \
    \( -size "$((w / 7 + 1))x$((h / 10 + 1))" xc: -seed 1 +noise Random -filter point -resize 700%x500% \) \
    -append -crop "${w}x${h}+0+0" +repage "$work/picture.png"
  display -window root "$work/picture.png" || true  # sets the root's background, then exits
  g=$work/grab
  before_grab=()
  [[ -n "$before" ]] && before_grab=(-n "quorvane (before) --full F.bmp" "$before --full $g.bmp")
  $PRIORITY hyperfine --shell=none --warmup "${WARMUP:-3}" --runs "${RUNS:-20}" --style basic \
    --export-json "$out/peers-$size.json" --export-markdown "$out/peers-$size.md" \
    --prepare "rm -f $g.bmp $g.png $g.xwd" \
    -n "quorvane --full F.bmp" "$quorvane --full $g.bmp" "${before_grab[@]}" \
    -n "plain_grab F.bmp (C, fsync)" "$work/plain_grab $g.bmp" \
    -n "plain_grab -n F.bmp (C, no fsync)" "$work/plain_grab -n $g.bmp" \
    -n "xwd -root -out F" "xwd -root -silent -out $g.xwd" \
    -n "import -window root F.bmp" "import -window root $g.bmp" \
    -n "scrot F.png" "scrot -o $g.png" \
    -n "maim F.png" "maim $g.png" \
    -n "maim -f bmp F.bmp" "maim -f bmp $g.bmp" >&2
  before_out=()
  [[ -n "$before" ]] && before_out=(-n "quorvane (before) --full -" "$before --full -")
  $PRIORITY hyperfine --shell=none --warmup "${WARMUP:-3}" --runs "$((${RUNS:-20} * 2))" --style basic \
    --export-json "$out/stdout-$size.json" \
    -n "quorvane --full -" "$quorvane --full -" "${before_out[@]}" \
    -n "xwd -root -silent" "xwd -root -silent" >&2
  # Where quorvane's time goes.
  rm -f "$g.bmp"
  "$ROOT/bench/cli_profile" --runs "${RUNS:-20}" --markdown -- "$quorvane" --full "$g.bmp" >"$out/profile-$size.md"
  exit 0
fi

BUILD=$(cd "${1:-$ROOT/build}" && pwd)
QUORVANE=$BUILD/quorvane
[[ -x "$QUORVANE" ]] || { echo "peers.sh: no $QUORVANE; build first (scripts/build $BUILD)" >&2; exit 1; }
for tool in hyperfine scrot maim import xwd convert display cc; do
  command -v "$tool" >/dev/null || { echo "peers.sh: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
OUT=${OUT:-$BUILD/peers}
mkdir -p "$OUT"
work=$(mktemp -d "${GRAB_DIR:-${TMPDIR:-/tmp}}/quorvane-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -Wextra -Werror -o "$work/plain_grab" "$ROOT/bench/plain_grab.c" -lX11

BEFORE=${BEFORE:-}
[[ -z "$BEFORE" || -x "$BEFORE" ]] || { echo "peers.sh: BEFORE=$BEFORE is no program" >&2; exit 1; }
export PRIORITY=
chrt -f 10 true 2>/dev/null && PRIORITY="chrt -f 10"

echo "== --version" >&2
before_version=()
[[ -n "$BEFORE" ]] && before_version=(-n "quorvane (before) --version" "$BEFORE --version")
versions=(-n "quorvane --version" "$QUORVANE --version" "${before_version[@]}")
for peer in "grim -h" "xwd -help" "scrot --version"; do
  command -v "${peer%% *}" >/dev/null && versions+=(-n "$peer" "$peer")
done
$PRIORITY hyperfine --shell=none --ignore-failure --warmup 30 --runs "$((${RUNS:-20} * 20))" --style basic \
  --export-json "$OUT/version.json" "${versions[@]}" >&2

SIZES=${SIZES:-"1920x1080x24 3840x2160x24"}
for size in $SIZES; do
  echo "== $size" >&2
  "$ROOT/tests/support/xvfb-run-private" --no-wm -s "$size" -- "$0" --on-display "$size" "$work" "$OUT" "$QUORVANE" "$BEFORE"
done

# One table: medians, and each command's median over quorvane's.
fs=$(df -T "$work" | awk 'NR == 2 { print $2 }')
/usr/bin/python3 - "$OUT" "$fs" $SIZES >"$OUT/peers.md" <<'EOF'
import json, os, platform, statistics, sys
out, fs, sizes = sys.argv[1], sys.argv[2], sys.argv[3:]
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
results = {}
for size in sizes:
    with open(os.path.join(out, f"peers-{size}.json")) as f:
        results[size] = {r["command"]: statistics.median(r["times"]) * 1000 for r in json.load(f)["results"]}
commands = list(results[sizes[0]].keys())
ours = commands[0]
label = lambda s: s.rsplit("x", 1)[0].replace("x", " × ") + " × " + s.rsplit("x", 1)[1]
print(f"Machine: {os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable), {cpu}; Linux {platform.release()}; "
      f"grabs written to {fs}; Xvfb; hyperfine medians.\n")
print("| Command | " + " | ".join(f"{label(s)}: median ms | × quorvane" for s in sizes) + " |")
print("|---|" + "---:|---:|" * len(sizes))
for c in commands:
    cells = []
    for s in sizes:
        m = results[s][c]
        cells += [f"{m:.1f}", f"{m / results[s][ours]:.2f}"]
    print(f"| `{c}` | " + " | ".join(cells) + " |")
print()
for s in sizes:
    r = results[s]
    plain = r["plain_grab F.bmp (C, fsync)"]
    maim = r["maim -f bmp F.bmp"]
    print(f"- {label(s)}: quorvane / plain C = {r[ours] / plain:.2f} (target ≤ 1.05); "
          f"maim -f bmp / quorvane = {maim / r[ours]:.2f} (target ≥ 1.8)")
print()
with open(os.path.join(out, "version.json")) as f:
    version = {r["command"]: statistics.median(r["times"]) * 1000 for r in json.load(f)["results"]}
grim = version.get("grim -h")
print("The fixed cost: exec, loading and the arguments (`--version`), and the grab without a file "
      "(`--full -` to /dev/null), medians in ms" + (" at real-time priority" if os.environ.get("PRIORITY") else "") + ".\n")
print("| Command | median ms | × grim -h |")
print("|---|---:|---:|")
for c, m in version.items():
    print(f"| `{c}` | {m:.2f} | " + (f"{m / grim:.2f}" if grim else "") + " |")
print()
stdout = {}
for s in sizes:
    with open(os.path.join(out, f"stdout-{s}.json")) as f:
        stdout[s] = {r["command"]: statistics.median(r["times"]) * 1000 for r in json.load(f)["results"]}
names = list(stdout[sizes[0]].keys())
print("| Size | " + " | ".join(f"`{c}` ms" for c in names) + " | quorvane / xwd |")
print("|---|" + "---:|" * (len(names) + 1))
for s in sizes:
    r = stdout[s]
    print(f"| {label(s)} | " + " | ".join(f"{r[c]:.1f}" for c in names) +
          f" | {r['quorvane --full -'] / r['xwd -root -silent']:.2f} |")
print()
for s in sizes:
    print(f"Where `quorvane --full` spends its time at {label(s)} (medians, bench/cli_profile):\n")
    print(open(os.path.join(out, f"profile-{s}.md")).read())
EOF
cat "$OUT/peers.md"
