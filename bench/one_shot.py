#!/usr/bin/python3
"""The one-shot command against its floors, each target printed beside its measure, in one run.

    bench/one_shot.py [--build DIR] [--sizes 1920x1080x24 ...] [--rounds N] [--runs K]

Environment: BEFORE (another build's quorvane, measured beside this one in every comparison),
OUT (where the table goes; default BUILD/one-shot), GRAB_DIR (where files are written; it must
be a real disk, since on tmpfs fsync costs nothing).

On a private Xvfb per size, with the peers' test picture on the root window:
  - `quorvane --full -` (to /dev/null) against `xwd -root -silent`: the read and the write, no file;
    "quorvane shm" is the same build with QUORVANE_XSHM=1, reading through a fresh memfd segment;
  - `quorvane --full F.bmp` against bench/plain_grab.c (one XGetImage, one writev, fsync);
  - the peak resident size of `--full F.bmp` and of `--full --clipboard`, in frames
    (width × height × 4 bytes), from /usr/bin/time.
A machine that other work loads makes single runs swing by 2×, so the times come from paired,
interleaved rounds: each round is one hyperfine call of a few runs of every command, in an order
that rotates from round to round; a ratio is taken within each round and the table gives the
median of the rounds' ratios and their spread (the middle half, and the whole range), which is
what says how steady the figure is.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Targets: the ratio each comparison must stay at or under, per size (None: not set).
XWD_TARGET = {"1920x1080x24": 0.6, "3840x2160x24": 0.35, "7680x4320x24": 0.35}
PLAIN_TARGET = 1.0
FRAMES_FILE_TARGET = None
FRAMES_CLIPBOARD_TARGET = 1.5


def hyperfine(commands, runs, prepare=None):
    """One hyperfine call; the times in ms of each named command, in the given order."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        argv = ["hyperfine", "--shell=none", "--warmup", "1", "--runs", str(runs), "--style", "none",
                "--export-json", export.name]
        if prepare:
            argv += ["--prepare", prepare]
        for name, command in commands:
            argv += ["-n", name, command]
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(export.name))["results"]
    return {r["command"]: [t * 1000 for t in r["times"]] for r in results}


def rounds(commands, rounds_count, runs, prepare=None):
    """Interleaved rounds: per command all its times, and per round each command's median."""
    times = {name: [] for name, _ in commands}
    per_round = []
    for r in range(rounds_count):
        order = commands[r % len(commands):] + commands[:r % len(commands)]
        got = hyperfine(order, runs, prepare)
        for name, t in got.items():
            times[name] += t
        per_round.append({name: statistics.median(t) for name, t in got.items()})
    return times, per_round


def spread(values):
    values = sorted(values)
    q = statistics.quantiles(values, n=4) if len(values) >= 2 else [values[0]] * 3
    return statistics.median(values), q[0], q[2], values[0], values[-1]


def peak_rss_kb(argv):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], check=True, capture_output=True,
                         text=True)
    return int(out.stderr.strip().splitlines()[-1])


def on_display(size, work, out, quorvane, before, rounds_count, runs):
    w, h, _ = (int(v) for v in size.split("x"))
    picture = os.path.join(work, "picture.png")
    # The peers' picture: grey ramps over the upper half, seeded random 7 × 5 blocks below.
    subprocess.run(["convert", "-size", f"{w}x{h // 2}", "-define", "gradient:direction=east",
                    "gradient:#000000-#ffffff", "(", "-size", f"{w // 7 + 1}x{h // 10 + 1}", "xc:",
                    "-seed", "1", "+noise", "Random", "-filter", "point", "-resize", "700%x500%",
                    ")", "-append", "-crop", f"{w}x{h}+0+0", "+repage", picture], check=True)
    subprocess.run(["display", "-window", "root", picture], check=False)
    grab = os.path.join(work, "grab.bmp")
    plain = os.path.join(work, "plain_grab")
    # Every command through env, so that each pays the same exec more.
    programs = [("quorvane", f"env QUORVANE_XSHM= {quorvane}"),
                ("quorvane shm", f"env QUORVANE_XSHM=1 {quorvane}")]
    if before:
        programs.append(("before", f"env QUORVANE_XSHM= {before}"))
    result = {"size": size}

    stdout_cmds = [(n, f"{p} --full -") for n, p in programs] + [("xwd", "env xwd -root -silent")]
    times, per_round = rounds(stdout_cmds, rounds_count, runs)
    result["stdout"] = {n: statistics.median(t) for n, t in times.items()}
    result["stdout_ratio"] = {n: spread([r[n] / r["xwd"] for r in per_round]) for n, _ in programs}

    file_cmds = [(n, f"{p} --full {grab}") for n, p in programs] + [("plain", f"env {plain} {grab}")]
    times, per_round = rounds(file_cmds, rounds_count, runs, prepare=f"rm -f {grab}")
    result["file"] = {n: statistics.median(t) for n, t in times.items()}
    result["file_ratio"] = {n: spread([r[n] / r["plain"] for r in per_round]) for n, _ in programs}

    frame_kb = w * h * 4 / 1024
    memory = {}
    for n, p in programs:
        for what, extra in (("file", [grab]), ("clipboard", ["--clipboard"])):
            peaks = []
            for _ in range(3):
                if os.path.exists(grab):
                    os.remove(grab)
                peaks.append(peak_rss_kb([*p.split(), "--full", *extra]))
            memory[f"{n} {what}"] = statistics.median(peaks) / frame_kb
    result["frames"] = memory
    with open(os.path.join(out, f"one-shot-{size}.json"), "w") as f:
        json.dump(result, f)


def verdict(value, target):
    if target is None:
        return ""
    return "met" if value <= target else "missed"


def table(out, sizes, before):
    lines = []
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), "?")
    load = open("/proc/loadavg").read().split()[0]
    lines.append(f"Machine: {os.cpu_count()} CPUs, {cpu}; load average {load} at the end; Xvfb; "
                 "ratios are medians of paired rounds [middle half; whole range].\n")
    names = ["quorvane", "quorvane shm"] + (["before"] if before else [])
    lines.append("| Size | Measure | " + " | ".join(names) + " | Target |")
    lines.append("|---|---|" + "---:|" * len(names) + "---|")
    for size in sizes:
        r = json.load(open(os.path.join(out, f"one-shot-{size}.json")))
        label = size.rsplit("x", 1)[0].replace("x", " × ")

        def ratio_cell(key, n, target):
            m, q1, q3, lo, hi = r[key][n]
            mark = f" ({verdict(m, target)})" if n == "quorvane" and target else ""
            return f"{m:.2f} [{q1:.2f}–{q3:.2f}; {lo:.2f}–{hi:.2f}]{mark}"

        xt = XWD_TARGET.get(size)
        lines.append(f"| {label} | `--full -` ms (xwd {r['stdout']['xwd']:.1f}) | " +
                     " | ".join(f"{r['stdout'][n]:.1f}" for n in names) + " | |")
        lines.append(f"| {label} | `--full -` / xwd | " +
                     " | ".join(ratio_cell("stdout_ratio", n, xt) for n in names) +
                     (f" | ≤ {xt} |" if xt else " | |"))
        lines.append(f"| {label} | `--full F.bmp` ms (plain_grab {r['file']['plain']:.1f}) | " +
                     " | ".join(f"{r['file'][n]:.1f}" for n in names) + " | |")
        lines.append(f"| {label} | `--full F.bmp` / plain_grab (fsync) | " +
                     " | ".join(ratio_cell("file_ratio", n, PLAIN_TARGET) for n in names) +
                     f" | ≤ {PLAIN_TARGET} |")
        for what, target in (("file", FRAMES_FILE_TARGET), ("clipboard", FRAMES_CLIPBOARD_TARGET)):
            cells = []
            for n in names:
                v = r["frames"][f"{n} {what}"]
                mark = f" ({verdict(v, target)})" if n == "quorvane" and target else ""
                cells.append(f"{v:.2f}{mark}")
            measure = "--full F.bmp" if what == "file" else "--full --clipboard"
            lines.append(f"| {label} | peak RSS of `{measure}`, frames | " + " | ".join(cells) +
                         (f" | ≤ {target} |" if target else " | |"))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sizes", nargs="+", default=["1920x1080x24", "3840x2160x24", "7680x4320x24"])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--on-display", nargs=4, metavar=("SIZE", "WORK", "OUT", "BEFORE"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    quorvane = os.path.join(os.path.abspath(args.build), "quorvane")
    if args.on_display:
        size, work, out, before = args.on_display
        return on_display(size, work, out, quorvane, before, args.rounds, args.runs)
    for tool in ("hyperfine", "xwd", "convert", "display", "cc"):
        if not shutil.which(tool):
            sys.exit(f"one_shot.py: {tool} is missing (scripts/install-deps --bench)")
    if not os.access(quorvane, os.X_OK):
        sys.exit(f"one_shot.py: no {quorvane}; build first")
    before = os.environ.get("BEFORE", "")
    if before and not os.access(before, os.X_OK):
        sys.exit(f"one_shot.py: BEFORE={before} is no program")
    out = os.environ.get("OUT", os.path.join(os.path.abspath(args.build), "one-shot"))
    os.makedirs(out, exist_ok=True)
    base = os.environ.get("GRAB_DIR") or os.environ.get("TMPDIR") or "/tmp"
    with tempfile.TemporaryDirectory(prefix="quorvane-one-shot.", dir=base) as work:
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o",
                        os.path.join(work, "plain_grab"), os.path.join(ROOT, "bench", "plain_grab.c"),
                        "-lX11"], check=True)
        for size in args.sizes:
            print(f"== {size}", file=sys.stderr)
            subprocess.run([os.path.join(ROOT, "tests", "support", "xvfb-run-private"), "--no-wm",
                            "-s", size, "--timeout", "60", "--", sys.executable,
                            os.path.abspath(__file__), "--build", args.build, "--rounds",
                            str(args.rounds), "--runs", str(args.runs), "--on-display", size, work,
                            out, before], check=True)
    text = table(out, args.sizes, before)
    with open(os.path.join(out, "one-shot.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
