#!/usr/bin/python3
"""The kinds of screen the PNG benchmarks and tests are measured on.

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
  editor      a code editor in a dark theme: line numbers, a gutter, syntax colours, antialiased
              proportional and monospaced text, a current-line highlight
  icons       a grid of small icons (an icon view or a launcher): shapes with gradients, outlines
              and antialiased labels on a light background
  checker     a one-pixel checkerboard of two colours over the whole screen, windows of other
              patterns on it (a halftone, stripes)
  dither      an ordered (Bayer 4 x 4) dither of a gradient to a few levels per channel, as an
              old theme or a reduced-colour screen shows it

Deterministic for a given kind, size and seed; everything scales with the screen, as a high-DPI
desktop does.
"""
import argparse
import random

from PIL import Image, ImageDraw

import desktop_picture as dp

KINDS = ("desktop", "photo", "terminal", "vgradient", "hgradient", "flat", "editor", "icons",
         "checker", "dither")

# Two stops of a wallpaper gradient: far enough apart that every 8-bit step shows.
TOP, BOTTOM = (32, 74, 135), (188, 96, 164)


def gradient(w, h, along_x):
    n = w if along_x else h
    line = Image.new("RGB", (n, 1) if along_x else (1, n))
    line.putdata([tuple(round(a + (b - a) * i / max(1, n - 1)) for a, b in zip(TOP, BOTTOM))
                  for i in range(n)])
    return line.resize((w, h), Image.NEAREST)


def canvas(w, h, background):
    """A screen of one colour to draw on, with its scale against a screen of 1080 rows."""
    img = Image.new("RGB", (w, h), background)
    return h / 1080, img, ImageDraw.Draw(img)


def terminal(w, h, rng):
    u, img, d = canvas(w, h, (23, 20, 33))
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


# A dark editor theme's colours: keywords, types, strings, numbers, comments, plain text.
SYNTAX = {"keyword": (198, 120, 221), "type": (229, 192, 123), "string": (152, 195, 121),
          "number": (209, 154, 102), "comment": (92, 99, 112), "plain": (171, 178, 191),
          "call": (97, 175, 239)}
KEYWORDS = ("if", "for", "return", "const", "auto", "while", "namespace", "class", "struct",
            "static", "switch", "case", "break", "else", "template", "using")
TYPES = ("int", "std::size_t", "std::string", "bool", "double", "Band", "PixelBuffer",
         "std::vector<std::uint8_t>", "QImage", "Options")


def code_line(rng):
    """One line of made-up C++ as (text, syntax kind) pieces."""
    r = rng.random()
    if r < 0.12:
        return [("// " + dp.text_lines(rng, 1, (3, 10))[0], "comment")]
    if r < 0.2:
        return []
    pieces = []
    if rng.random() < 0.4:
        pieces += [(rng.choice(KEYWORDS) + " ", "keyword")]
    if rng.random() < 0.5:
        pieces += [(rng.choice(TYPES) + " ", "type")]
    pieces += [(rng.choice(dp.WORDS) + rng.choice(["", "_", "Count", "Size"]), "plain")]
    if rng.random() < 0.6:
        pieces += [(" = ", "plain"), (rng.choice(dp.WORDS).capitalize() + "(", "call")]
        if rng.random() < 0.5:
            pieces += [('"' + " ".join(rng.choice(dp.WORDS) for _ in range(rng.randint(1, 4))) + '"',
                        "string")]
        else:
            pieces += [(str(rng.randint(0, 4096)), "number")]
        pieces += [(");", "plain")]
    else:
        pieces += [(" {", "plain")]
    return pieces


def editor(w, h, rng):
    bg, gutter, current = (40, 44, 52), (33, 37, 43), (44, 49, 58)
    u, img, d = canvas(w, h, bg)
    mono = dp.font("DejaVuSansMono.ttf", round(13 * u))
    sans = dp.font("DejaVuSans.ttf", round(12 * u))
    # Tabs and a side bar of files, in a proportional font.
    tabs, side = round(34 * u), round(240 * u)
    d.rectangle([0, 0, w, tabs], fill=(33, 37, 43))
    x = side
    for _ in range(5):
        name = rng.choice(dp.WORDS) + rng.choice([".cpp", ".h", ".py"])
        tw = d.textlength(name, font=sans) + round(30 * u)
        d.rectangle([x, 0, x + tw, tabs], fill=bg if x == side else (33, 37, 43))
        d.text((x + round(15 * u), round(9 * u)), name, font=sans, fill=(200, 204, 212))
        x += tw + 1
    d.rectangle([0, tabs, side, h], fill=(33, 37, 43))
    y = tabs + round(8 * u)
    while y < h - round(20 * u):
        indent = round(rng.randint(0, 3) * 12 * u)
        d.text((round(12 * u) + indent, y), rng.choice(dp.WORDS) + rng.choice(["/", ".cpp", ".h", ".md"]),
               font=sans, fill=(157, 165, 180))
        y += round(22 * u)
    # The text, with line numbers in a gutter and the current line highlighted.
    line, left, numbers = round(19 * u), side, round(56 * u)
    d.rectangle([left, tabs, left + numbers, h], fill=gutter)
    y, n, depth = tabs + round(6 * u), 1, 0
    hl = rng.randint(10, 30)
    while y + line < h:
        if n == hl:
            d.rectangle([left + numbers, y, w, y + line - 1], fill=current)
        d.text((left + round(8 * u), y), f"{n:>4}", font=mono, fill=(75, 82, 99))
        x = left + numbers + round(10 * u) + depth * round(4 * 8 * u)
        pieces = code_line(rng)
        for text, kind in pieces:
            d.text((x, y), text, font=mono, fill=SYNTAX[kind])
            x += d.textlength(text, font=mono)
        if pieces and pieces[-1][0].endswith("{"):
            depth = min(depth + 1, 4)
        elif rng.random() < 0.2 and depth:
            depth -= 1
        y += line
        n += 1
    return img


def icon_picture(size, c, shape):
    """A shape in a vertical gradient of colour c, with a white bar, its edges antialiased: drawn
    four times as large and scaled down."""
    dark = tuple(v * 2 // 3 for v in c)
    big = Image.new("RGB", (size * 4, size * 4), (246, 245, 244))
    mask = Image.new("L", big.size, 0)
    dm = ImageDraw.Draw(mask)
    box = [4, 4, size * 4 - 5, size * 4 - 5]
    if shape == 0:
        dm.rounded_rectangle(box, radius=size // 2, fill=255)
    elif shape == 1:
        dm.ellipse(box, fill=255)
    else:
        dm.polygon([(size * 2, 4), (size * 4 - 5, size * 4 - 5), (4, size * 4 - 5)], fill=255)
    column = Image.new("RGB", (1, big.height))
    column.putdata([tuple(round(a + (b - a) * y / big.height) for a, b in zip(c, dark))
                    for y in range(big.height)])
    big.paste(column.resize(big.size, Image.NEAREST), (0, 0), mask)
    ImageDraw.Draw(big).rectangle([size, size + size // 2, size * 3, size * 2 + size // 3],
                                  fill=(255, 255, 255))
    return big.resize((size, size), Image.LANCZOS)


def icons(w, h, rng):
    u, img, d = canvas(w, h, (246, 245, 244))
    sans = dp.font("DejaVuSans.ttf", round(11 * u))
    size, cell = round(48 * u), round(96 * u)
    drawn = {}
    palette = [(53, 132, 228), (46, 194, 126), (246, 211, 45), (237, 51, 59), (145, 65, 172),
               (255, 120, 0), (152, 106, 68), (119, 118, 123)]
    for cy in range(round(16 * u), h - cell, cell):
        for cx in range(round(16 * u), w - cell, cell):
            c, shape = rng.choice(palette), rng.randrange(3)
            x0, y0 = cx + (cell - size) // 2, cy + round(6 * u)
            # The same kind of file has the same icon, as in a file manager.
            if (c, shape) not in drawn:
                drawn[c, shape] = icon_picture(size, c, shape)
            icon = drawn[c, shape]
            img.paste(icon, (x0, y0))
            label = rng.choice(dp.WORDS) + rng.choice(["", ".txt", ".png", "_" + rng.choice(dp.WORDS)])
            tw = d.textlength(label, font=sans)
            d.text((cx + (cell - tw) / 2, y0 + size + round(6 * u)), label, font=sans, fill=(46, 52, 54))
    return img


def checker(w, h, rng):
    img = Image.new("RGB", (w, h))
    a, b = (192, 192, 192), (128, 128, 128)
    row0 = bytes(sum(((a if x % 2 == 0 else b) for x in range(w)), ()))
    row1 = bytes(sum(((b if x % 2 == 0 else a) for x in range(w)), ()))
    img.frombytes(b"".join(row0 if y % 2 == 0 else row1 for y in range(h)))
    d = ImageDraw.Draw(img)
    # A few windows of other fine patterns over it: a 25 % halftone and one-pixel stripes.
    for _ in range(4):
        ww, wh = rng.randint(w // 6, w // 3), rng.randint(h // 6, h // 3)
        x0, y0 = rng.randint(0, w - ww), rng.randint(0, h - wh)
        d.rectangle([x0, y0, x0 + ww, y0 + wh], fill=(255, 255, 255), outline=(0, 0, 0))
        ink = rng.choice([(0, 0, 0), (0, 0, 128), (128, 0, 0)])
        stripes = rng.random() < 0.5
        for y in range(y0 + 2, y0 + wh - 1):
            for x in range(x0 + 2 + (0 if stripes else y % 2), x0 + ww - 1, 2):
                if stripes or y % 2 == 0:
                    img.putpixel((x, y), ink)
    return img


BAYER4 = ((0, 8, 2, 10), (12, 4, 14, 6), (3, 11, 1, 9), (15, 7, 13, 5))


def dither(w, h, rng):
    # A diagonal gradient between two colours, each channel dithered to 6 levels.
    src = [(32, 74, 135), (188, 96, 164), (240, 200, 80)]
    levels = 5
    data = bytearray(3 * w * h)
    i = 0
    for y in range(h):
        t = y / max(1, h - 1)
        for x in range(w):
            s = x / max(1, w - 1)
            threshold = (BAYER4[y % 4][x % 4] + 0.5) / 16
            for ch in range(3):
                v = (src[0][ch] * (1 - s) + src[1][ch] * s) * (1 - t) + src[2][ch] * t
                q = v / 255 * levels
                n = int(q) + (1 if q - int(q) > threshold else 0)
                data[i] = round(min(levels, n) * 255 / levels)
                i += 1
    return Image.frombytes("RGB", (w, h), bytes(data))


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
    if kind == "editor":
        return editor(w, h, rng)
    if kind == "icons":
        return icons(w, h, rng)
    if kind == "checker":
        return checker(w, h, rng)
    if kind == "dither":
        return dither(w, h, rng)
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
