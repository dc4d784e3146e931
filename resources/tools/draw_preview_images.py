#!/usr/bin/env python3
"""Draws the receiver preview's images: the floating handle on the right edge
and the side toolbar's buttons (75 x 80, each with a pressed look).

    python3 resources/tools/draw_preview_images.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from draw_images import (RESOURCES, WHITE, disc, render, rounded_rect, segment, solid,  # noqa: E402
                         stroke, union, write_png)

PRESSED = solid(0x4F, 0xB3, 0xF0)


def chevron(cx, cy, size, half_width, pointing):
    """A ">" (pointing=1) or "<" (pointing=-1) of two strokes."""
    tip = cx + pointing * size / 2
    back = cx - pointing * size / 2
    return union(segment(back, cy - size, tip, cy, half_width), segment(tip, cy, back, cy + size, half_width))


def handle():
    """The floating button: a dark tab against the right edge with a "<"."""
    w, h = 45, 99
    tab = rounded_rect(w / 2 + 6, h / 2, w / 2, h / 2 - 1, 12)
    return w, h, render(w, h, [(tab, solid(70, 70, 70, 170)), (chevron(w / 2 + 2, h / 2, 11, 2.2, -1), WHITE)])


def arrow_right(paint):
    return [(chevron(37.5, 40, 12, 2.4, 1), paint)]


def home(paint):
    roof = union(segment(22, 42, 37.5, 26, 2.4), segment(37.5, 26, 53, 42, 2.4))
    walls = union(segment(27, 40, 27, 56, 2.4), segment(48, 40, 48, 56, 2.4), segment(27, 56, 48, 56, 2.4))
    door = rounded_rect(37.5, 50, 4, 6, 1.5)
    return [(union(roof, walls, door), paint)]


def back(paint):
    shaft = segment(24, 40, 52, 40, 2.4)
    head = union(segment(24, 40, 34, 30, 2.4), segment(24, 40, 34, 50, 2.4))
    return [(union(shaft, head), paint)]


def tv_mirror(paint):
    screen = stroke(rounded_rect(37.5, 37, 18, 12, 3), 1.6)
    stand = union(segment(37.5, 50, 37.5, 55, 1.8), segment(29, 57, 46, 57, 1.8))
    dot = disc(37.5, 37, 3.5)
    return [(union(screen, stand, dot), paint)]


def whiteboard(paint):
    board = stroke(rounded_rect(37.5, 37, 19, 13, 2), 1.6)
    lines = union(segment(26, 33, 44, 33, 1.4), segment(26, 39, 49, 39, 1.4), segment(26, 45, 40, 45, 1.4))
    legs = union(segment(30, 50, 26, 60, 1.6), segment(45, 50, 49, 60, 1.6))
    return [(union(board, lines, legs), paint)]


def main():
    images = {}
    w, h, pixels = handle()
    images["icon_arrow_left.png"] = (w, h, pixels)
    for name, shape, pressed in (
        ("icon_arrow_right", arrow_right, True),
        ("icon_home_right_panel", home, True),
        ("icon_right_panel_back", back, True),
        ("icon_tvmirror_normal", tv_mirror, False),
        ("icon_whiteboard_normal", whiteboard, False),
    ):
        images[name + ".png"] = (75, 80, render(75, 80, shape(WHITE)))
        if pressed:
            images[name + "_pressed.png"] = (75, 80, render(75, 80, shape(PRESSED)))
    for name, (width, height, rows) in images.items():
        path = os.path.join(RESOURCES, "res", name)
        write_png(path, width, height, rows)
        print("wrote", path)


if __name__ == "__main__":
    main()
