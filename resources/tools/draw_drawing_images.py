#!/usr/bin/env python3
"""Draws the images of the standalone preview and of the drawing overlay: the
full-screen and normal-size buttons, the pencil cursor (17 x 17, its tip at the
bottom left), the palette's mode and clear buttons and the open button.

    python3 resources/tools/draw_drawing_images.py
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from draw_images import (BLUE_BOTTOM, BLUE_TOP, RESOURCES, WHITE, disc, render, rounded_rect,  # noqa: E402
                         segment, solid, stroke, union, vertical_gradient, write_png)

DARK = solid(60, 60, 60)


def corners(size, inward):
    """Four corner brackets; inward=True points them at the centre (leave full screen)."""
    s = size / 32.0
    w = 2.2 * s
    shapes = []
    for sx in (-1, 1):
        for sy in (-1, 1):
            cx, cy = 16 * s + sx * 9 * s, 16 * s + sy * 9 * s
            if inward:
                # the bracket's corner sits towards the centre
                cx, cy = 16 * s + sx * 4 * s, 16 * s + sy * 4 * s
                ox, oy = sx * 6 * s, sy * 6 * s
            else:
                ox, oy = -sx * 6 * s, -sy * 6 * s
            shapes.append(segment(cx, cy, cx + ox, cy, w / 2))
            shapes.append(segment(cx, cy, cx, cy + oy, w / 2))
    return union(*shapes)


def fullscreen_button(size, inward):
    s = size / 32.0
    tile = rounded_rect(16 * s, 16 * s, 15 * s, 15 * s, 5 * s)
    return render(size, size, [(tile, solid(40, 40, 40, 150)), (corners(size, inward), WHITE)])


def pencil(size=17):
    """A pencil from the top right down to its tip at the bottom left corner."""
    body = segment(4.5, 12.5, 14.5, 2.5, 2.4)
    tip = union(segment(0.6, 16.4, 4.5, 12.5, 0.9), segment(1.5, 15.5, 4.2, 12.8, 1.6))
    end = segment(13.3, 3.7, 15.6, 1.4, 2.4)
    outline = stroke(union(body, end), 0.6)
    return render(size, size, [(body, solid(240, 190, 40)), (end, solid(230, 120, 130)),
                               (outline, DARK), (tip, DARK)])


def mouse_glyph(size):
    s = size / 64.0
    shell = stroke(rounded_rect(32 * s, 34 * s, 13 * s, 19 * s, 12 * s), 2.2 * s)
    wheel = segment(32 * s, 21 * s, 32 * s, 28 * s, 2.2 * s)
    return union(shell, wheel)


def pen_glyph(size):
    s = size / 64.0
    body = stroke(union(segment(22 * s, 42 * s, 44 * s, 20 * s, 5 * s)), 2.0 * s)
    tip = segment(16 * s, 48 * s, 21 * s, 43 * s, 2.4 * s)
    return union(body, tip)


def clear_glyph(size):
    """An eraser."""
    s = size / 64.0
    block = stroke(rounded_rect(32 * s, 30 * s, 15 * s, 9 * s, 3 * s), 2.0 * s)
    base = segment(14 * s, 48 * s, 50 * s, 48 * s, 2.0 * s)
    return union(block, base)


def open_button(size):
    s = size / 64.0
    tile = rounded_rect(32 * s, 32 * s, 30 * s, 30 * s, 12 * s)
    paint = vertical_gradient(BLUE_TOP, BLUE_BOTTOM, 2 * s, 62 * s)
    return render(size, size, [(tile, paint), (pen_glyph(size), WHITE), (disc(46 * s, 46 * s, 4 * s), WHITE)])


def main():
    images = {
        "menu_fullscreen.png": (32, 32, fullscreen_button(32, False)),
        "menu_normal.png": (32, 32, fullscreen_button(32, True)),
        "pencil2.png": (17, 17, pencil()),
        "mouse_state.png": (48, 48, render(48, 48, [(mouse_glyph(48), DARK)])),
        "pen_stete.png": (48, 48, render(48, 48, [(pen_glyph(48), DARK)])),
        "clear.png": (48, 48, render(48, 48, [(clear_glyph(48), DARK)])),
        "open.png": (64, 64, open_button(64)),
    }
    for name, (width, height, rows) in images.items():
        path = os.path.join(RESOURCES, "drawing", name)
        write_png(path, width, height, rows)
        print("wrote", path)


if __name__ == "__main__":
    main()
