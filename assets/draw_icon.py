#!/usr/bin/env python3
"""Draws the launcher's icon: a light lavender five-pointed star on a dark
rounded square with transparent corners. 256 x 256, 8-bit RGBA, written as a
non-interlaced PNG with the standard library only."""
import math
import struct
import sys
import zlib

SIZE = 256
SS = 4  # samples per pixel side, for smooth edges
RADIUS = 56
SQUARE = (0x1C, 0x1F, 0x2B)
STAR = (0xC9, 0xC3, 0xFF)


def star_polygon(cx, cy, outer, inner):
    pts = []
    for k in range(10):
        r = outer if k % 2 == 0 else inner
        a = -math.pi / 2 + k * math.pi / 5
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def inside_polygon(x, y, pts):
    hit = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def inside_rounded_square(x, y):
    cx = min(max(x, RADIUS), SIZE - RADIUS)
    cy = min(max(y, RADIUS), SIZE - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def main(out):
    star = star_polygon(SIZE / 2, SIZE / 2 + 6, 92, 38)
    rows = []
    n = SS * SS
    for py in range(SIZE):
        row = bytearray([0])  # filter type 0
        for px in range(SIZE):
            square = starred = 0
            for sy in range(SS):
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    y = py + (sy + 0.5) / SS
                    if inside_rounded_square(x, y):
                        square += 1
                        if inside_polygon(x, y, star):
                            starred += 1
            if square == 0:
                row += bytes(4)
                continue
            t = starred / square
            rgb = [round(SQUARE[c] * (1 - t) + STAR[c] * t) for c in range(3)]
            row += bytes(rgb + [round(255 * square / n)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "icon.png")
