#!/usr/bin/env python3
"""Draws the program's images (standard library only) and writes them as PNG files.

    python3 resources/tools/draw_images.py

Each image is a stack of shapes given by signed distance functions, sampled 4 x 4
per pixel for smooth edges and composited over a transparent background.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
RESOURCES = os.path.dirname(HERE)
SAMPLES = 4


def write_png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples, 0..255."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


# --- shapes: distance from a point, negative inside -------------------------------

def rounded_rect(cx, cy, hw, hh, radius):
    def d(x, y):
        qx = abs(x - cx) - hw + radius
        qy = abs(y - cy) - hh + radius
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - radius
    return d


def segment(ax, ay, bx, by, half_width):
    def d(x, y):
        px, py = x - ax, y - ay
        vx, vy = bx - ax, by - ay
        t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - vx * t, py - vy * t) - half_width
    return d


def ring_arc(cx, cy, radius, half_width, start, end):
    """Part of a ring between two angles (radians, 0 = right, counter-clockwise, y up)."""
    def d(x, y):
        angle = math.atan2(cy - y, x - cx)
        if start <= angle <= end:
            return abs(math.hypot(x - cx, y - cy) - radius) - half_width
        ends = [(cx + radius * math.cos(a), cy - radius * math.sin(a)) for a in (start, end)]
        return min(math.hypot(x - ex, y - ey) for ex, ey in ends) - half_width
    return d


def disc(cx, cy, radius):
    return lambda x, y: math.hypot(x - cx, y - cy) - radius


def stroke(shape, half_width):
    return lambda x, y: abs(shape(x, y)) - half_width


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


# --- paints ----------------------------------------------------------------------

def solid(r, g, b, a=255):
    return lambda x, y: (r, g, b, a)


def vertical_gradient(top, bottom, y0, y1):
    def paint(x, y):
        t = max(0.0, min(1.0, (y - y0) / (y1 - y0)))
        return tuple(int(round(top[i] + (bottom[i] - top[i]) * t)) for i in range(4))
    return paint


def render(width, height, layers):
    """layers: (shape, paint) pairs, bottom first; returns rows of RGBA tuples."""
    rows = []
    step = 1.0 / SAMPLES
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]   # premultiplied
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) * step
                    y = py + (sy + 0.5) * step
                    r = g = b = a = 0.0
                    for shape, paint in layers:
                        if shape(x, y) <= 0.0:
                            cr, cg, cb, ca = paint(x, y)
                            ca /= 255.0
                            r = cr * ca + r * (1 - ca)
                            g = cg * ca + g * (1 - ca)
                            b = cb * ca + b * (1 - ca)
                            a = ca + a * (1 - ca)
                    acc[0] += r
                    acc[1] += g
                    acc[2] += b
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha <= 0.0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(round(c / n / alpha)) for c in acc[:3]) + (int(round(alpha * 255)),))
        rows.append(row)
    return rows


WHITE = solid(255, 255, 255)
BLUE_TOP = (0x1B, 0x89, 0xCA, 255)
BLUE_BOTTOM = (0x10, 0x77, 0xB5, 255)


def icon(size):
    """The program icon: a screen with casting waves on a blue tile."""
    s = size / 128.0
    tile = rounded_rect(64 * s, 64 * s, 60 * s, 60 * s, 22 * s)
    screen = stroke(rounded_rect(64 * s, 56 * s, 38 * s, 27 * s, 6 * s), 4.5 * s)
    stand = union(segment(64 * s, 86 * s, 64 * s, 96 * s, 4.5 * s),
                  segment(48 * s, 99 * s, 80 * s, 99 * s, 4.5 * s))
    # Waves rise from the screen's lower left corner.
    ox, oy = 38 * s, 76 * s
    waves = union(disc(ox, oy, 5 * s),
                  ring_arc(ox, oy, 15 * s, 3.6 * s, 0.0, math.pi / 2),
                  ring_arc(ox, oy, 27 * s, 3.6 * s, 0.0, math.pi / 2))
    return render(size, size, [
        (tile, vertical_gradient(BLUE_TOP, BLUE_BOTTOM, 4 * s, 124 * s)),
        (screen, WHITE),
        (stand, WHITE),
        (waves, WHITE),
    ])


def cross(size, half_width, margin):
    return union(segment(margin, margin, size - margin, size - margin, half_width),
                 segment(size - margin, margin, margin, size - margin, half_width))


def close_image(size=32):
    """Title-bar close button: a white cross on the transparent strip."""
    return render(size, size, [(cross(size, 1.4, 10.5), WHITE)])


def close_hover_image(size=24):
    """Close button of the dialogs: a white cross on a red disc."""
    return render(size, size, [
        (disc(size / 2, size / 2, size / 2 - 1), solid(0xEE, 0x2C, 0x2C)),
        (cross(size, 1.3, 7.5), WHITE),
    ])


def min_image(size=32):
    """Title-bar minimise button: a white bar."""
    return render(size, size, [(segment(10.5, size / 2 + 4, size - 10.5, size / 2 + 4, 1.4), WHITE)])


def main():
    images = {
        os.path.join("res", "icon.png"): (128, icon(128)),
        "close.png": (32, close_image()),
        "close_hover.png": (24, close_hover_image()),
        "min.png": (32, min_image()),
    }
    for name, (size, pixels) in images.items():
        path = os.path.join(RESOURCES, name)
        write_png(path, size, size, pixels)
        print("wrote", path)


if __name__ == "__main__":
    main()
