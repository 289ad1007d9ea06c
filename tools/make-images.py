#!/usr/bin/env python3
"""Draws the client's own images into res/: the tray icons 181 (a tunnel runs) and 182 (none), and
the header bitmap 188. Plain Python (zlib) so that it runs anywhere; the PNGs are kept in git and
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


def main():
    os.makedirs(OUT, exist_ok=True)
    green = ((0.20, 0.72, 0.35), (0.05, 0.45, 0.20))
    grey = ((0.62, 0.64, 0.68), (0.38, 0.40, 0.44))
    for name, colours, lock_open in (("icon181", green, False), ("icon182", grey, True)):
        for size in (32, 64):
            suffix = "" if size == 32 else "@2x"
            png(os.path.join(OUT, name + suffix + ".png"), size, size, render(size, size, shield_icon(*colours, lock_open)))
    png(os.path.join(OUT, "bitmap188.png"), 420, 64, render(420, 64, header(420, 64), samples=2))


if __name__ == "__main__":
    main()
