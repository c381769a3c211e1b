#!/usr/bin/python3
"""What a second processor buys `quorvane --full F.png`: paired runs, taken in turn.

    bench/png_cpus.py [BUILD_DIR] [--kind desktop] [--size 3840x2160] [--pairs 40]
                      [--cpus 2,3] [--before OTHER_QUORVANE]

On a private Xvfb whose root shows the kind of screen (bench/screen_contents.py), each pair is one
run on the first processor of --cpus alone and one on both, in alternating order (one then two,
two then one), so that a change in the machine's load falls on both sides alike. Each pair gives
the ratio of its two times; the summary is their median and quartiles, the spread saying how steady
the machine was. With --before, the other build's pairs are taken in the same turns. Target: the
median ratio ≥ 1.5 on a quiet machine. The grabs go to a fresh folder under $TMPDIR or /tmp.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def on_display(a):
    subprocess.run(["display", "-window", "root", a.picture], check=False)
    one, both = a.cpus.split(",")[0], a.cpus
    builds = [("quorvane", a.quorvane)] + ([("before", a.before)] if a.before else [])
    ratios = {name: [] for name, _ in builds}

    def timed(cpus, binary):
        out = os.path.join(a.work, "grab.png")
        start = time.perf_counter()
        subprocess.run(["taskset", "-c", cpus, binary, "--full", out], check=True)
        elapsed = time.perf_counter() - start
        os.unlink(out)
        return elapsed

    for name, binary in builds:  # warm the caches
        timed(both, binary)
    for i in range(a.pairs):
        for name, binary in builds:
            if i % 2 == 0:
                t1 = timed(one, binary)
                t2 = timed(both, binary)
            else:
                t2 = timed(both, binary)
                t1 = timed(one, binary)
            ratios[name].append(t1 / t2)
    print(f"{a.kind} {a.size}: one processor ({one}) / two ({both}), {a.pairs} pairs in turn; "
          f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs at the end\n")
    print("| build | median | quartiles | min … max |")
    print("|---|---:|---:|---:|")
    for name, r in ratios.items():
        q = statistics.quantiles(r, n=4)
        print(f"| {name} | {statistics.median(r):.2f}{'' if statistics.median(r) >= 1.5 else ' ✗'} | "
              f"{q[0]:.2f} – {q[2]:.2f} | {min(r):.2f} … {max(r):.2f} |")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    p.add_argument("--kind", default="desktop")
    p.add_argument("--size", default="3840x2160")
    p.add_argument("--pairs", type=int, default=40)
    p.add_argument("--cpus", default="2,3")
    p.add_argument("--before")
    p.add_argument("--on-display", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--picture", help=argparse.SUPPRESS)
    p.add_argument("--work", help=argparse.SUPPRESS)
    p.add_argument("--quorvane", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.on_display:
        return on_display(a)
    quorvane = os.path.join(os.path.abspath(a.build), "quorvane")
    if not os.access(quorvane, os.X_OK):
        sys.exit(f"png_cpus.py: no {quorvane}; build first")
    if a.before and not os.access(a.before, os.X_OK):
        sys.exit(f"png_cpus.py: --before {a.before} is not a program")
    w, h = a.size.split("x")
    with tempfile.TemporaryDirectory(prefix="quorvane-png-cpus.",
                                     dir=os.environ.get("TMPDIR", "/tmp")) as work:
        picture = os.path.join(work, "picture.png")
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "screen_contents.py"), a.kind,
                        w, h, picture], check=True)
        command = [os.path.join(ROOT, "tests", "support", "xvfb-run-private"), "--no-wm",
                   "-s", f"{a.size}x24", "--", sys.executable, os.path.abspath(__file__),
                   "--on-display", "--kind", a.kind, "--size", a.size, "--pairs", str(a.pairs),
                   "--cpus", a.cpus, "--picture", picture, "--work", work, "--quorvane", quorvane]
        if a.before:
            command += ["--before", os.path.abspath(a.before)]
        sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main()
