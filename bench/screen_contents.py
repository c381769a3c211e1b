#!/usr/bin/python3
"""The six kinds of screen the PNG benchmarks and tests are measured on.

    bench/screen_contents.py KIND WIDTH HEIGHT OUT.png [--seed N]
    bench/screen_contents.py --list

  desktop     windows over a photo wallpaper: editor, terminal, file list, dialog, photo viewer
              (desktop_picture.py)
  photo       one photo over the whole screen, with a little sensor grain
  terminal    a full-screen terminal: a directory listing and a build log in a monospaced font,
              antialiased, a few colours on a dark background
  vgradient   a wallpaper whose colour changes from top to bottom: every row one colour
  hgradient   a wallpaper whose colour changes from left to right: every row the same as the
              one above
  flat        one colour

Deterministic for a given kind, size and seed; everything scales with the screen, as a high-DPI
desktop does.
"""
import argparse
import random

from PIL import Image, ImageDraw

import desktop_picture as dp

KINDS = ("desktop", "photo", "terminal", "vgradient", "hgradient", "flat")

# Two stops of a wallpaper gradient: far enough apart that every 8-bit step shows.
TOP, BOTTOM = (32, 74, 135), (188, 96, 164)


def gradient(w, h, along_x):
    n = w if along_x else h
    line = Image.new("RGB", (n, 1) if along_x else (1, n))
    line.putdata([tuple(round(a + (b - a) * i / max(1, n - 1)) for a, b in zip(TOP, BOTTOM))
                  for i in range(n)])
    return line.resize((w, h), Image.NEAREST)


def terminal(w, h, rng):
    u = h / 1080
    img = Image.new("RGB", (w, h), (23, 20, 33))
    d = ImageDraw.Draw(img)
    mono = dp.font("DejaVuSansMono.ttf", round(14 * u))
    bold = dp.font("DejaVuSansMono-Bold.ttf", round(14 * u))
    line, x0 = round(19 * u), round(8 * u)
    kinds = {"dir": (98, 160, 234), "exe": (87, 227, 137), "file": (222, 221, 218),
             "link": (51, 199, 222)}
    y = round(6 * u)
    while y + line < h:
        r = rng.random()
        if r < 0.08:
            d.text((x0, y), "user@host", font=bold, fill=(138, 226, 52))
            d.text((x0 + d.textlength("user@host", font=bold), y), ":~/src/quorvane$ ", font=bold,
                   fill=(114, 159, 207))
            d.text((x0 + d.textlength("user@host:~/src/quorvane$ ", font=bold), y),
                   rng.choice(["ls -l", "make -j8", "git log --oneline", "ctest -j8"]), font=mono,
                   fill=(238, 238, 236))
        elif r < 0.6:
            kind = rng.choice(list(kinds))
            perms = {"dir": "drwxr-xr-x", "exe": "-rwxr-xr-x", "link": "lrwxrwxrwx"}.get(kind, "-rw-r--r--")
            head = f"{perms} {rng.randint(1, 9)} user user {rng.randint(0, 999999):>8} " \
                   f"Dec {rng.randint(1, 31):>2} {rng.randint(0, 23):02d}:{rng.randint(0, 59):02d} "
            d.text((x0, y), head, font=mono, fill=(211, 215, 207))
            name = rng.choice(dp.WORDS) + rng.choice(["", "_test", "_bench", ".cpp", ".h", ".py", ".md"])
            d.text((x0 + d.textlength(head, font=mono), y), name, font=bold if kind != "file" else mono,
                   fill=kinds[kind])
        else:
            words = dp.text_lines(rng, 1, (4, 18))[0]
            colour = rng.choice([(211, 215, 207), (211, 215, 207), (252, 233, 79), (239, 41, 41)])
            d.text((x0, y), f"[{rng.randint(1, 240):3d}/240] " + words, font=mono, fill=colour)
        y += line
    return img


def make(kind, w, h, seed):
    rng = random.Random(seed)
    if kind == "desktop":
        return dp.Desktop(w, h, seed).draw()
    if kind == "photo":
        return dp.photo(w, h, rng)
    if kind == "terminal":
        return terminal(w, h, rng)
    if kind in ("vgradient", "hgradient"):
        return gradient(w, h, along_x=kind == "hgradient")
    if kind == "flat":
        return Image.new("RGB", (w, h), (46, 52, 64))
    raise SystemExit(f"screen_contents.py: no kind {kind!r}; one of {', '.join(KINDS)}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("kind", nargs="?")
    p.add_argument("width", type=int, nargs="?")
    p.add_argument("height", type=int, nargs="?")
    p.add_argument("out", nargs="?")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--list", action="store_true")
    a = p.parse_args()
    if a.list:
        print("\n".join(KINDS))
        return
    if a.out is None:
        p.error("KIND WIDTH HEIGHT OUT are needed")
    make(a.kind, a.width, a.height, a.seed).save(a.out, compress_level=1)


if __name__ == "__main__":
    main()
