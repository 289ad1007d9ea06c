#!/usr/bin/env python3
"""Draws the client's own images into res/: the tray icons 181 (a tunnel runs) and 182 (none), the
About window's bitmap 178, the header bitmap 188 and the progress window's picture 189 (a 32 x 32,
32-bit BMP). Plain Python (zlib) so that it runs anywhere; the PNGs are kept in git and
this script only needs to run again when the drawing changes."""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "res")


def png(path, width, height, pixels):
    rows = b"".join(b"\x00" + bytes(c for px in pixels[y * width:(y + 1) * width] for c in px) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def bmp(path, width, height, pixels, back=(255, 255, 255)):
    """A 32-bit BMP (bottom-up rows, blue-green-red-unused): no alpha, so pixels go onto `back` here."""
    def over(px):
        a = px[3] / 255
        return tuple(int(round(px[i] * a + back[i] * (1 - a))) for i in range(3))

    rows = b"".join(bytes(c for px in pixels[y * width:(y + 1) * width] for c in over(px)[::-1] + (0,))
                    for y in reversed(range(height)))
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, len(rows), 3780, 3780, 0, 0)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 14 + len(info) + len(rows), 0, 0, 14 + len(info)))
        f.write(info + rows)


def render(width, height, shade, samples=4):
    """shade(x, y) -> (r, g, b, a) in 0..1 for a point in [0,1]^2; supersampled."""
    out = []
    for py in range(height):
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    r, g, b, a = shade((px + (sx + 0.5) / samples) / width, (py + (sy + 0.5) / samples) / height)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                color = [acc[i] / acc[3] for i in range(3)]
            else:
                color = [0, 0, 0]
            out.append(tuple(int(round(min(1, max(0, c)) * 255)) for c in color + [alpha]))
    return out


def shield_icon(top, bottom, lock_open):
    def shade(x, y):
        # A shield: straight top, sides curving to a point at the bottom.
        cx = 0.5
        half = 0.40 if y < 0.55 else 0.40 * math.sqrt(max(0.0, 1 - ((y - 0.55) / 0.40) ** 2))
        inside = 0.08 <= y <= 0.95 and abs(x - cx) <= half
        if not inside:
            return (0, 0, 0, 0)
        t = (y - 0.08) / 0.87
        base = tuple(top[i] + (bottom[i] - top[i]) * t for i in range(3))
        # Rim.
        edge = half - abs(x - cx)
        if edge < 0.045 or y < 0.125:
            return (1, 1, 1, 1)
        # The lock: a body and a shackle.
        if 0.33 <= x <= 0.67 and 0.48 <= y <= 0.76:
            if abs(x - 0.5) < 0.035 and 0.56 <= y <= 0.68:
                return base + (1,)
            return (1, 1, 1, 1)
        sx = 0.5 + (0.06 if lock_open else 0)
        ring = math.hypot(x - sx, (y - 0.42) * 1.1)
        if 0.085 <= ring <= 0.14 and y <= 0.48 and not (lock_open and x > sx + 0.05 and y > 0.36):
            return (1, 1, 1, 1)
        return base + (1,)

    return shade


def header(width, height):
    def shade(x, y):
        # A blue band, lighter towards the right, with two soft arcs.
        r, g, b = 0.05 + 0.15 * x, 0.30 + 0.25 * x, 0.62 + 0.25 * x
        for cx, cy, rad in ((0.86, 1.6, 1.25), (0.98, 1.7, 1.2)):
            d = math.hypot((x - cx) * width / height / 6, y - cy)
            if abs(d - rad) < 0.025:
                r, g, b = r + 0.25, g + 0.25, b + 0.2
        if y > 0.93:
            r, g, b = 0.95, 0.6, 0.1  # an orange rule along the bottom
        return (r, g, b, 1)

    return shade


def globe(x, y, cx, cy, rad):
    """A blue globe with its meridian and parallels, or None outside it."""
    d = math.hypot(x - cx, y - cy)
    if d > rad:
        return None
    u, v = (x - cx) / rad, (y - cy) / rad
    line = 0.07
    shade = 0.75 + 0.25 * (-u - v) / 2  # lit from the top left
    base = (0.12 * shade, 0.42 * shade, 0.85 * shade)
    if d > rad * 0.9:
        return (0.05, 0.25, 0.55, 1)  # rim
    half = math.sqrt(max(0.0, 1 - v * v))
    for k in (0.0, 0.55):  # the meridians: the axis and one ellipse either side
        if abs(abs(u) - k * half) < line:
            return (0.85, 0.93, 1, 1)
    for p in (-0.45, 0.0, 0.45):  # the parallels
        if abs(v - p) < line * 0.8:
            return (0.85, 0.93, 1, 1)
    return base + (1,)


def progress_glyph():
    def shade(x, y):
        # A globe with a green arrow turning round it: the tunnel on its way.
        ring = math.hypot(x - 0.5, y - 0.5)
        angle = math.degrees(math.atan2(0.5 - y, x - 0.5)) % 360
        if 0.40 <= ring <= 0.48 and (angle >= 120 or angle <= 30):
            return (0.13, 0.62, 0.25, 1)
        # The arrowhead at the arc's leading end, pointing clockwise.
        hx, hy = 0.5 + 0.44 * math.cos(math.radians(120)), 0.5 - 0.44 * math.sin(math.radians(120))
        tx, ty = x - hx, y - hy
        along, across = tx * 0.866 + ty * 0.5, -tx * 0.5 + ty * 0.866
        if 0 <= along <= 0.16 and abs(across) <= 0.15 * (1 - along / 0.16):
            return (0.13, 0.62, 0.25, 1)
        g = globe(x, y, 0.5, 0.5, 0.33)
        return g if g else (0, 0, 0, 0)

    return shade


def about_bitmap():
    shield = shield_icon((0.20, 0.55, 0.90), (0.05, 0.25, 0.60), False)

    def shade(x, y):
        # The product's shield in front of a globe.
        s = shield((x - 0.28) / 0.62, (y - 0.30) / 0.68)
        if s[3] > 0:
            return s
        g = globe(x, y, 0.38, 0.36, 0.32)
        return g if g else (1, 1, 1, 1)

    return shade


def main():
    os.makedirs(OUT, exist_ok=True)
    green = ((0.20, 0.72, 0.35), (0.05, 0.45, 0.20))
    grey = ((0.62, 0.64, 0.68), (0.38, 0.40, 0.44))
    for name, colours, lock_open in (("icon181", green, False), ("icon182", grey, True)):
        for size in (32, 64):
            suffix = "" if size == 32 else "@2x"
            png(os.path.join(OUT, name + suffix + ".png"), size, size, render(size, size, shield_icon(*colours, lock_open)))
    png(os.path.join(OUT, "bitmap178.png"), 72, 72, render(72, 72, about_bitmap()))
    bmp(os.path.join(OUT, "gif189.bmp"), 32, 32, render(32, 32, progress_glyph()))
    png(os.path.join(OUT, "bitmap188.png"), 420, 64, render(420, 64, header(420, 64), samples=2))


if __name__ == "__main__":
    main()
