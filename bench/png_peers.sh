#!/usr/bin/env bash
# `quorvane --full F.png` against the PNG peers, whole processes, on private Xvfb displays whose
# root shows each kind of screen (bench/screen_contents.py) at 1920 x 1080 and 3840 x 2160;
# measured by hyperfine in one run so that the ratios are comparable, on all processors, on two
# (taskset -c 0,1) and, quorvane alone, on one (taskset -c 0); then each command's file size. The
# summary prints each target beside its measure.
#
#   bench/png_peers.sh [BUILD_DIR]     (default: build; scripts/install-deps --bench)
#
# Environment:
#   BEFORE     another quorvane binary (an older build) measured beside this one, for a
#              before -> after comparison in the same run
#   RUNS (10), WARMUP (2)  for the quick commands; SLOW_RUNS (3) for import, optipng and pngcrush,
#              which take seconds at 4K (0: their sizes only)
#   KINDS (all of screen_contents.py --list), SIZES ("1920x1080 3840x2160")
#   OUT        where the results go (default BUILD_DIR/png-peers)
#   GRAB_DIR   where the grabs go; default a fresh folder under $TMPDIR or /tmp: a real disk, since
#              on tmpfs the fsync that quorvane does costs nothing
#
# The commands (none but quorvane syncs its file):
#   quorvane --full F.png        atomic and durable; libdeflate in bands on all processors
#   scrot -o F.png, maim F.png, import -window root F.png
#   optipng -o2, pngcrush        of scrot's grab of the same screen: the sizes PNG optimisers get
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [[ "${1:-}" == "--on-display" ]]; then
  label=$2 work=$3 out=$4 quorvane=$5 picture=$6 before=${7:-}
  display -window root "$picture" || true  # sets the root's background, then exits
  g=$work/grab
  quick=("quorvane --full F.png" "$quorvane --full $g-quorvane.png")
  [[ -n "$before" ]] && quick+=("before: quorvane --full F.png" "$before --full $g-before.png")
  quick+=("scrot F.png" "scrot -o $g-scrot.png" "maim F.png" "maim $g-maim.png")
  scrot -o "$work/screen.png"
  slow=("import -window root F.png" "import -window root $g-import.png"
    "optipng -o2 (scrot's grab)" "optipng -quiet -o2 -out $g-optipng.png $work/screen.png"
    "pngcrush (scrot's grab)" "pngcrush -q $work/screen.png $g-pngcrush.png")
  run() {  # run JSON RUNS CPU-LIST COMMANDS...
    local json=$1 runs=$2 cpus=$3 args=() i
    shift 3
    local cmds=("$@")
    for ((i = 0; i < ${#cmds[@]}; i += 2)); do args+=(-n "${cmds[i]}" "${cmds[i + 1]}"); done
    local pin=()
    [[ -n "$cpus" ]] && pin=(taskset -c "$cpus")
    "${pin[@]}" hyperfine -N --warmup "${WARMUP:-2}" --runs "$runs" --style basic \
      --export-json "$json" --prepare "rm -f $g-*" \
      "${args[@]}" >&2
  }
  run "$out/$label-quick.json" "${RUNS:-10}" "" "${quick[@]}"
  [[ "${SLOW_RUNS:-3}" != 0 ]] && run "$out/$label-slow.json" "${SLOW_RUNS:-3}" "" "${slow[@]}"
  # Two processors: the quick commands only; the peers' encoders use one either way. One
  # processor: quorvane's, for what the second buys.
  run "$out/$label-2cpu.json" "${RUNS:-10}" 0,1 "${quick[@]}"
  run "$out/$label-1cpu.json" "${RUNS:-10}" 0 "${quick[@]:0:${#quick[@]}-4}"
  # One more run of each for its file.
  : >"$out/$label-sizes.txt"
  all=("${quick[@]}" "${slow[@]}")
  for ((i = 0; i < ${#all[@]}; i += 2)); do
    rm -f "$g"-*
    sh -c "${all[i + 1]}" >/dev/null 2>&1
    file=$(ls "$g"-* | head -n1)
    printf '%s\t%s\n' "${all[i]}" "$(stat -c %s "$file")" >>"$out/$label-sizes.txt"
  done
  exit 0
fi

BUILD=$(cd "${1:-$ROOT/build}" && pwd)
QUORVANE=$BUILD/quorvane
[[ -x "$QUORVANE" ]] || { echo "png_peers.sh: no $QUORVANE; build first (scripts/build $BUILD)" >&2; exit 1; }
BEFORE=${BEFORE:-}
[[ -z "$BEFORE" || -x "$BEFORE" ]] || { echo "png_peers.sh: BEFORE=$BEFORE is not a program" >&2; exit 1; }
for tool in hyperfine scrot maim import display optipng pngcrush taskset; do
  command -v "$tool" >/dev/null || { echo "png_peers.sh: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
OUT=${OUT:-$BUILD/png-peers}
mkdir -p "$OUT"
work=$(mktemp -d "${GRAB_DIR:-${TMPDIR:-/tmp}}/quorvane-png-peers.XXXXXX")
trap 'rm -rf "$work"' EXIT

KINDS=${KINDS:-$(/usr/bin/python3 "$ROOT/bench/screen_contents.py" --list)}
SIZES=${SIZES:-"1920x1080 3840x2160"}
labels=()
for size in $SIZES; do
  w=${size%x*} h=${size#*x}
  for kind in $KINDS; do
    label=$kind-$size
    labels+=("$label")
    echo "== $label" >&2
    /usr/bin/python3 "$ROOT/bench/screen_contents.py" "$kind" "$w" "$h" "$work/picture.png"
    "$ROOT/tests/support/xvfb-run-private" --no-wm -s "${size}x24" -- \
      "$0" --on-display "$label" "$work" "$OUT" "$QUORVANE" "$work/picture.png" "$BEFORE"
  done
done

fs=$(df -T "$work" | awk 'NR == 2 { print $2 }')
/usr/bin/python3 - "$OUT" "$fs" "${labels[@]}" >"$OUT/png-peers.md" <<'EOF'
import json, os, platform, statistics, sys
out, fs, labels = sys.argv[1], sys.argv[2], sys.argv[3:]
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
print(f"Machine: {os.cpu_count()} CPUs, {cpu}; Linux {platform.release()}; load {os.getloadavg()[0]:.1f}; "
      f"grabs written to {fs}; Xvfb; hyperfine medians.\n")
ours, before, scrot = "quorvane --full F.png", "before: quorvane --full F.png", "scrot F.png"
# The peers whose smallest file is the size target.
size_peers = ("import -window root F.png", "optipng -o2 (scrot's grab)", "pngcrush (scrot's grab)")

def results(path):
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return {r["command"]: r for r in json.load(f)["results"]}

def ms(r):
    return {c: statistics.median(v["times"]) * 1000 for c, v in r.items()}

def cpu(r):
    return {c: (v["user"] + v["system"]) * 1000 for c, v in r.items()}

rows = []
for label in labels:
    quick = results(os.path.join(out, f"{label}-quick.json"))
    t, c = ms(quick), cpu(quick)
    t.update(ms(results(os.path.join(out, f"{label}-slow.json"))))
    two = ms(results(os.path.join(out, f"{label}-2cpu.json")))
    one = ms(results(os.path.join(out, f"{label}-1cpu.json")))
    files = dict(l.rstrip("\n").split("\t") for l in open(os.path.join(out, f"{label}-sizes.txt")))
    files = {k: int(v) for k, v in files.items()}
    smallest = min(size_peers, key=files.get)
    rows.append((label, t, c, two, one, files, smallest))
    print(f"### {label}\n")
    print("| Command | median ms | CPU ms | median ms, 2 CPUs | median ms, 1 CPU | file bytes | × smallest of import, optipng, pngcrush |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    cell = lambda d, k: f"{d[k]:.1f}" if k in d else ""
    for k in files:
        print(f"| `{k}` | {cell(t, k)} | {cell(c, k)} | {cell(two, k)} | {cell(one, k)} | {files[k]} | "
              f"{files[k] / files[smallest]:.3f} |")
    print()

def mark(ok):
    return "" if ok else " ✗"

has_before = any(before in r[5] for r in rows)
print("### Summary\n")
print("Targets: size = quorvane's file / the smallest of import, optipng -o2 and pngcrush, ≤ 1.10; "
      "speed = scrot's time / quorvane's on all processors, ≥ 2.5; CPU = quorvane's processor time "
      "/ scrot's, < 1; 2 CPUs = quorvane's time on one processor / on two, ≥ 1.5. ✗ marks a miss.\n")
head = "| content | smallest peer | size (≤ 1.10) | speed (≥ 2.5) | CPU (< 1) | 2 CPUs (≥ 1.5) |"
line = "|---|---|---:|---:|---:|---:|"
if has_before:
    head += " before: size | speed | CPU | 2 CPUs |"
    line += "---:|---:|---:|---:|"
print(head)
print(line)
def measures(cmd, t, c, two, one, files, smallest):
    size, speed, share = files[cmd] / files[smallest], t[scrot] / t[cmd], c[cmd] / c[scrot]
    cpus = one[cmd] / two[cmd] if cmd in one and cmd in two else float("nan")
    return (f" {size:.3f}{mark(size <= 1.10)} | {speed:.2f}{mark(speed >= 2.5)} | "
            f"{share:.2f}{mark(share < 1)} | {cpus:.2f}{mark(cpus >= 1.5)} |")
for label, t, c, two, one, files, smallest in rows:
    s = f"| {label} | {smallest.split()[0]} ({files[smallest]} B) |" + measures(ours, t, c, two, one, files, smallest)
    if has_before:
        s += measures(before, t, c, two, one, files, smallest)
    print(s)
EOF
cat "$OUT/png-peers.md"
