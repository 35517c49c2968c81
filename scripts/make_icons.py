#!/usr/bin/env python3
"""Draws the VORN icons (a teal "V" on the dark background) and writes them to icons/.

Standard library only: PNG is written with zlib, the .ico holds PNG images.
Usage: scripts/make_icons.py [output folder]   (default: icons/ beside scripts/)
"""
import math
import struct
import sys
import zlib
from pathlib import Path

BACKGROUND = (0x0D, 0x11, 0x17)
TEAL = (0x00, 0xEE, 0xBE)
FRINGE = (0x00, 0x7A, 0x62)  # the darker teal edge around the letter

# The design lives on the 32-pixel grid; pixel (x, y) covers [x, x+1) x [y, y+1).
# The letter with its fringe fills columns 8..20 and rows 7..22; the teal core is
# one unit inside that.
TOP, BOTTOM = 7.0, 23.0          # outer edge rows of the fringe
LEFT, RIGHT = 8.0, 21.0          # outer edge columns of the fringe
CENTRE_X = (LEFT + RIGHT) / 2    # 14.5: the tip sits on column 14
HALF_STROKE = 1.0               # half the teal stroke width
FRINGE_WIDTH = 1.0

# Each stroke's centre line runs from a top corner down to the tip.
_inset = FRINGE_WIDTH + HALF_STROKE
STROKES = [
    ((LEFT + _inset, TOP), (CENTRE_X, BOTTOM - _inset)),
    ((RIGHT - _inset, TOP), (CENTRE_X, BOTTOM - _inset)),
]


def _distance_to_segment(px, py, a, b):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def _colour_at(x, y):
    """The colour of the design at a point of the 32-unit grid."""
    if not (LEFT <= x < RIGHT and TOP <= y < BOTTOM):
        return BACKGROUND
    d = min(_distance_to_segment(x, y, a, b) for a, b in STROKES)
    # The top of the letter is cut flat: the core starts one unit below the fringe.
    if d <= HALF_STROKE and y >= TOP + FRINGE_WIDTH:
        return TEAL
    if d <= HALF_STROKE + FRINGE_WIDTH:
        return FRINGE
    return BACKGROUND


def render(size):
    """RGBA rows of the icon at `size` pixels square; opaque everywhere."""
    scale = size / 32
    # One sample per pixel at 32 px keeps the small icon crisp; larger sizes
    # average a 4x4 grid of samples for smooth edges.
    n = 1 if size <= 32 else 4
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / scale
                    y = (py + (sy + 0.5) / n) / scale
                    c = _colour_at(x, y)
                    for i in range(3):
                        acc[i] += c[i]
            row += bytes(round(v / (n * n)) for v in acc)
            row.append(255)
        rows.append(bytes(row))
    return rows


def png_bytes(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + r for r in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(pngs):
    """An .ico container whose entries are PNG images, keyed by size."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = len(header) + 16 * len(pngs)
    entries, images = b"", b""
    for size, data in pngs:
        dim = 0 if size >= 256 else size  # 0 means 256 in an ICONDIRENTRY
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        images += data
        offset += len(data)
    return header + entries + images


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons"
    out.mkdir(parents=True, exist_ok=True)
    pngs = []
    for size in (32, 64, 128, 256):
        data = png_bytes(render(size))
        (out / f"{size}x{size}.png").write_bytes(data)
        pngs.append((size, data))
    (out / "icon.png").write_bytes(png_bytes(render(512)))
    (out / "icon.ico").write_bytes(ico_bytes(pngs))


if __name__ == "__main__":
    main()
