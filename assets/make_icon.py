#!/usr/bin/env python3
"""Draws the Murvane application icon and writes it as murvane.ico.

The icon is an orange rounded square holding a white clipboard with a white
phone laid over its lower right corner. Each shape is described by a signed
distance function, so every size is drawn straight from the geometry with
smooth edges instead of being scaled from one bitmap. The ICO file holds the
seven frames 16, 24, 32, 48, 64, 128 and 256 pixels, each a 32-bit RGBA PNG.

Uses only the Python standard library; the output is byte-for-byte the same
on every run. Usage: make_icon.py [output path]  (default: murvane.ico beside
this script).
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
ORANGE = (0xFF, 0x8A, 0x1F)
WHITE = (0xFF, 0xFF, 0xFF)


def rounded_rect(x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle, in icon units (0..1)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def dist(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        inside = min(max(qx, qy), 0.0)
        return outside + inside - r

    return dist


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def layers(size):
    """The shapes from back to front, each a (colour, distance) pair.

    Small frames leave out the fine detail, which would only blur at a few
    pixels per shape.
    """
    detailed = size >= 32
    out = [(ORANGE, rounded_rect(0.03, 0.03, 0.97, 0.97, 0.21))]
    # Clipboard: a board with its clip standing above the top edge.
    out.append((WHITE, rounded_rect(0.17, 0.21, 0.61, 0.80, 0.06)))
    out.append((WHITE, rounded_rect(0.29, 0.13, 0.49, 0.27, 0.045)))
    if detailed:
        out.append((ORANGE, rounded_rect(0.35, 0.165, 0.43, 0.205, 0.02)))
        for y in (0.36, 0.46, 0.56):
            out.append((ORANGE, rounded_rect(0.25, y, 0.45, y + 0.045, 0.0225)))
    # Phone: an orange rim first, so it stands apart from the clipboard.
    out.append((ORANGE, rounded_rect(0.43, 0.35, 0.85, 0.89, 0.10)))
    out.append((WHITE, rounded_rect(0.48, 0.40, 0.80, 0.84, 0.07)))
    out.append((ORANGE, rounded_rect(0.53, 0.46, 0.75, 0.71 if detailed else 0.74, 0.025)))
    if detailed:
        out.append((ORANGE, circle(0.64, 0.775, 0.03)))
    return out


def over(dst, colour, alpha):
    """Straight-alpha "over": colour at alpha on top of dst (r, g, b, a)."""
    if alpha <= 0.0:
        return dst
    dr, dg, db, da = dst
    a = alpha + da * (1.0 - alpha)
    mix = lambda c, d: (c * alpha + d * da * (1.0 - alpha)) / a
    return (mix(colour[0], dr), mix(colour[1], dg), mix(colour[2], db), a)


def render(size):
    """Rows of RGBA bytes, top row first."""
    shapes = layers(size)
    rows = []
    for py in range(size):
        row = bytearray()
        y = (py + 0.5) / size
        for px in range(size):
            x = (px + 0.5) / size
            pixel = (0.0, 0.0, 0.0, 0.0)
            for colour, dist in shapes:
                # One pixel wide ramp across the edge.
                coverage = min(max(0.5 - dist(x, y) * size, 0.0), 1.0)
                pixel = over(pixel, colour, coverage)
            r, g, b, a = pixel
            if a <= 0.0:
                row += bytes(4)
            else:
                row += bytes(int(round(v)) for v in (r, g, b, a * 255.0))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    # 8-bit RGBA, no interlace; every row with filter type 0.
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(frames):
    """An ICO file of (size, PNG bytes) frames."""
    out = struct.pack("<HHH", 0, 1, len(frames))
    offset = 6 + 16 * len(frames)
    data = b""
    for size, image in frames:
        dim = 0 if size == 256 else size  # a byte: 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return out + data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "murvane.ico")
    frames = [(size, png(size, render(size))) for size in SIZES]
    with open(path, "wb") as f:
        f.write(ico(frames))


if __name__ == "__main__":
    main()
