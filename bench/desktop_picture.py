#!/usr/bin/python3
"""A desktop-like picture for the PNG benchmarks: what a real screen holds, not random noise.

    bench/desktop_picture.py WIDTH HEIGHT OUT.png [--seed N]

A photo as the wallpaper (smooth sky and hills with a little sensor grain), a task bar, and
overlapping windows with title bars and buttons: an editor full of text, a terminal, a file list
with icons, a dialog with flat controls, and a photo viewer. Deterministic for a given seed and
size; everything scales with the screen, so 3840 x 2160 looks like a 2x-scaled 1920 x 1080 desktop
with sharper text, as a high-DPI desktop does.
"""
import argparse
import math
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu/"

WORDS = ("the of and to in is for on that with as by this be are from at or an it not which "
         "buffer pixel screen window grab file row band deflate filter colour palette depth "
         "return const int void struct class namespace std vector size_t uint8_t if else while "
         "for switch case break width height stride format mask shift channel table").split()


def font(name, size):
    try:
        return ImageFont.truetype(FONT_DIR + name, size)
    except OSError:
        return ImageFont.load_default()


def photo(w, h, rng):
    """A landscape: sky gradient, sun glow, layered hills, grain. Smooth but never flat."""
    small_w, small_h = max(1, w // 4), max(1, h // 4)
    img = Image.new("RGB", (small_w, small_h))
    px = img.load()
    ridges = [[rng.uniform(0, 6.3) for _ in range(3)] for _ in range(4)]
    for y in range(small_h):
        t = y / small_h
        for x in range(small_w):
            s = x / small_w
            glow = math.exp(-((s - 0.7) ** 2 + (t - 0.25) ** 2) * 18)
            r, g, b = 70 + 120 * t + 120 * glow, 120 + 60 * t + 90 * glow, 200 - 40 * t + 20 * glow
            for i, ph in enumerate(ridges):
                top = 0.45 + 0.12 * i + 0.05 * math.sin(s * (3 + i) + ph[0]) \
                    + 0.02 * math.sin(s * (11 + 3 * i) + ph[1]) + 0.01 * math.sin(s * 37 + ph[2])
                if t > top:
                    shade = 1 - 0.18 * i + 0.25 * (t - top)
                    r, g, b = (40 + 25 * i) * shade, (90 + 20 * i) * shade, (50 + 10 * i) * shade
            px[x, y] = (int(min(255, r)), int(min(255, g)), int(min(255, b)))
    img = img.resize((w, h), Image.BICUBIC)
    # Sensor grain: up to 2 levels either way, from the seeded generator.
    grain = Image.frombytes("L", (w, h), bytes(b % 5 for b in rng.randbytes(w * h))).convert("RGB")
    return ImageChops.add(img, grain, 1, -2)


def text_lines(rng, n, words=(3, 12)):
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randint(*words))) for _ in range(n)]


class Desktop:
    def __init__(self, w, h, seed):
        self.w, self.h, self.rng = w, h, random.Random(seed)
        self.u = h / 1080  # one "pixel" of a 1080p desktop
        self.img = photo(w, h, self.rng)
        self.d = ImageDraw.Draw(self.img)
        self.ui = font("DejaVuSans.ttf", round(13 * self.u))
        self.bold = font("DejaVuSans-Bold.ttf", round(13 * self.u))
        self.mono = font("DejaVuSansMono.ttf", round(13 * self.u))

    def px(self, v):
        return round(v * self.u)

    def window(self, x, y, w, h, title, active=False):
        x, y, w, h = self.px(x), self.px(y), self.px(w), self.px(h)
        d = self.d
        # Shadow, frame, title bar with a gradient, the three buttons.
        shadow = Image.new("L", (w + self.px(24), h + self.px(24)), 0)
        ImageDraw.Draw(shadow).rectangle([self.px(12), self.px(12), w + self.px(12), h + self.px(12)], fill=90)
        shadow = shadow.filter(ImageFilter.GaussianBlur(self.px(6)))
        self.img.paste((0, 0, 0), (x - self.px(8), y - self.px(4)), shadow)
        d.rectangle([x, y, x + w - 1, y + h - 1], fill=(246, 245, 244), outline=(160, 160, 160))
        bar = self.px(30)
        for i in range(bar):
            c = (53 + i, 132 + i // 2, 228 - i) if active else (222 - i // 3, 221 - i // 3, 218 - i // 3)
            d.line([x + 1, y + 1 + i, x + w - 2, y + 1 + i], fill=c)
        d.text((x + self.px(10), y + self.px(7)), title, font=self.bold,
               fill=(255, 255, 255) if active else (46, 52, 54))
        for i, c in enumerate([(237, 51, 59), (246, 211, 45), (51, 209, 122)]):
            cx = x + w - self.px(20 + 24 * i)
            r = self.px(7)
            d.ellipse([cx - r, y + bar // 2 - r, cx + r, y + bar // 2 + r], fill=c, outline=(90, 90, 90))
        return x, y + bar, w, h - bar

    def editor(self, x, y, w, h):
        x, y, w, h = self.window(x, y, w, h, "Png.cpp - editor", active=True)
        d, rng = self.d, self.rng
        d.rectangle([x + 1, y, x + self.px(44), y + h - 2], fill=(235, 235, 235))
        line = self.px(18)
        colours = [(36, 41, 46), (0, 92, 197), (215, 58, 73), (111, 66, 193), (34, 134, 58)]
        for i in range(int(h / line) - 1):
            ty = y + self.px(4) + i * line
            d.text((x + self.px(6), ty), f"{i + 1:4d}", font=self.mono, fill=(140, 140, 140))
            indent = self.px(8 * rng.choice([0, 0, 2, 2, 4, 6]))
            tx = x + self.px(54) + indent
            for word in text_lines(rng, 1, (1, 9))[0].split():
                if tx > x + w - self.px(40):
                    break
                d.text((tx, ty), word, font=self.mono, fill=rng.choice(colours))
                tx += d.textlength(word + " ", font=self.mono)

    def terminal(self, x, y, w, h):
        x, y, w, h = self.window(x, y, w, h, "Terminal")
        d, rng = self.d, self.rng
        d.rectangle([x + 1, y, x + w - 2, y + h - 2], fill=(30, 30, 30))
        line = self.px(17)
        for i in range(int(h / line) - 1):
            ty = y + self.px(4) + i * line
            if rng.random() < 0.3:
                d.text((x + self.px(6), ty), "user@host:~/quorvane$ ", font=self.mono, fill=(138, 226, 52))
                d.text((x + self.px(200), ty), " ".join(text_lines(rng, 1, (1, 4))), font=self.mono,
                       fill=(238, 238, 236))
            else:
                d.text((x + self.px(6), ty), text_lines(rng, 1, (4, 14))[0], font=self.mono, fill=(211, 215, 207))

    def files(self, x, y, w, h):
        x, y, w, h = self.window(x, y, w, h, "Files")
        d, rng = self.d, self.rng
        d.rectangle([x + 1, y, x + self.px(160), y + h - 2], fill=(238, 238, 236))
        for i, name in enumerate(["Home", "Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos", "Trash"]):
            d.text((x + self.px(14), y + self.px(12 + 26 * i)), name, font=self.ui, fill=(46, 52, 54))
        cell = self.px(96)
        for row in range(int((h - self.px(20)) / cell)):
            for col in range(int((w - self.px(180)) / cell)):
                ix, iy = x + self.px(180) + col * cell, y + self.px(14) + row * cell
                colour = rng.choice([(98, 160, 234), (246, 211, 45), (192, 97, 203), (87, 227, 137)])
                d.rounded_rectangle([ix + self.px(20), iy, ix + self.px(76), iy + self.px(48)],
                                    radius=self.px(6), fill=colour, outline=(60, 60, 60))
                d.text((ix + self.px(10), iy + self.px(56)), rng.choice(WORDS) + "." + rng.choice(["png", "txt", "cpp"]),
                       font=self.ui, fill=(46, 52, 54))

    def dialog(self, x, y, w, h):
        x, y, w, h = self.window(x, y, w, h, "Settings")
        d = self.d
        for i, label in enumerate(["Format", "Delay", "Folder", "Name"]):
            ty = y + self.px(20 + 40 * i)
            d.text((x + self.px(16), ty + self.px(5)), label, font=self.ui, fill=(46, 52, 54))
            d.rectangle([x + self.px(100), ty, x + w - self.px(20), ty + self.px(28)], fill=(255, 255, 255),
                        outline=(190, 190, 190))
        for i, label in enumerate(["Cancel", "Save"]):
            bx = x + w - self.px(200 - 96 * i)
            d.rounded_rectangle([bx, y + h - self.px(48), bx + self.px(86), y + h - self.px(16)], radius=self.px(4),
                                fill=(53, 132, 228) if i else (222, 221, 218), outline=(150, 150, 150))
            d.text((bx + self.px(20), y + h - self.px(41)), label, font=self.ui,
                   fill=(255, 255, 255) if i else (46, 52, 54))

    def viewer(self, x, y, w, h):
        x, y, w, h = self.window(x, y, w, h, "Photo viewer")
        pic = photo(w - 2, h - 2, self.rng).transpose(Image.FLIP_LEFT_RIGHT)
        self.img.paste(pic, (x + 1, y))

    def taskbar(self):
        d, h = self.d, self.px(36)
        d.rectangle([0, self.h - h, self.w, self.h], fill=(36, 31, 49))
        for i in range(9):
            d.rounded_rectangle([self.px(8 + 44 * i), self.h - h + self.px(4), self.px(44 + 44 * i), self.h - self.px(4)],
                                radius=self.px(6), fill=(61 + 15 * i, 56, 100 - 5 * i))
        d.text((self.w - self.px(80), self.h - h + self.px(10)), "20:10", font=self.bold, fill=(255, 255, 255))

    def draw(self):
        self.viewer(1180, 80, 660, 460)
        self.files(60, 560, 900, 420)
        self.terminal(1000, 600, 840, 380)
        self.editor(140, 40, 980, 620)
        self.dialog(700, 320, 420, 260)
        self.taskbar()
        return self.img


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("width", type=int)
    p.add_argument("height", type=int)
    p.add_argument("out")
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    Desktop(a.width, a.height, a.seed).draw().save(a.out, compress_level=1)


if __name__ == "__main__":
    main()
