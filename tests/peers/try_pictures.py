#!/usr/bin/env python3
"""Pictures for the simulated receiver of the hand-run try (Python 3, standard library only).

    try_pictures.py FOLDER

Writes FOLDER/screen.hex, the receiver's own screen (a 960 x 540 PNG, as hexadecimal
text for the screen service's "image_hex"), and FOLDER/pages.json, three board pages
(PNG) in the form of the pages service's "pages" option.
"""

import json
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 960, 540


class Canvas:
    def __init__(self, width, height, colour):
        self.width, self.height = width, height
        self.pixels = bytearray(bytes(colour) * (width * height))

    def rect(self, x0, y0, x1, y1, colour):
        x0, x1 = max(0, x0), min(self.width, x1)
        row = bytes(colour) * max(0, x1 - x0)
        for y in range(max(0, y0), min(self.height, y1)):
            start = (y * self.width + x0) * 3
            self.pixels[start:start + len(row)] = row

    def dot(self, x, y, radius, colour):
        for dy in range(-radius, radius + 1):
            half = int((radius * radius - dy * dy) ** 0.5)
            self.rect(x - half, y + dy, x + half + 1, y + dy + 1, colour)

    def line(self, points, width, colour):
        for (xa, ya), (xb, yb) in zip(points, points[1:]):
            steps = max(abs(xb - xa), abs(yb - ya), 1)
            for i in range(0, steps + 1, max(1, width // 3)):
                self.dot(xa + (xb - xa) * i // steps, ya + (yb - ya) * i // steps, width // 2, colour)

    def png(self):
        rows = b"".join(b"\x00" + bytes(self.pixels[y * self.width * 3:(y + 1) * self.width * 3])
                        for y in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
                + chunk(b"IEND", b""))


def screen():
    """A receiver's home screen: a title bar and six application tiles."""
    canvas = Canvas(WIDTH, HEIGHT, (28, 38, 58))
    canvas.rect(0, 0, WIDTH, 44, (18, 112, 196))
    canvas.dot(WIDTH - 30, 22, 12, (240, 240, 240))
    colours = [(231, 76, 60), (46, 204, 113), (52, 152, 219), (241, 196, 15), (155, 89, 182), (26, 188, 156)]
    for index, colour in enumerate(colours):
        column, row = index % 3, index // 3
        x, y = 90 + column * 270, 110 + row * 200
        canvas.rect(x, y, x + 240, y + 170, colour)
        canvas.rect(x + 20, y + 130, x + 160, y + 146, (250, 250, 250))
    return canvas.png()


def pages():
    """Three whiteboard pages, each with strokes of its own."""
    white, made = (255, 255, 255), []
    first = Canvas(WIDTH, HEIGHT, white)
    first.line([(80 + i * 40, 270 + (80 if i % 2 else -80)) for i in range(21)], 10, (220, 40, 40))
    made.append(first)
    second = Canvas(WIDTH, HEIGHT, white)
    second.line([(150, 120), (450, 120), (450, 420), (150, 420), (150, 120)], 12, (30, 90, 220))
    second.dot(700, 270, 110, (30, 90, 220))
    second.dot(700, 270, 96, white)
    made.append(second)
    third = Canvas(WIDTH, HEIGHT, white)
    third.line([(100, 440), (300, 160), (480, 380), (660, 120), (860, 300)], 14, (20, 160, 80))
    third.rect(100, 470, 860, 480, (60, 60, 60))
    made.append(third)
    return [{"name": "page%d.png" % (i + 1), "hex": page.png().hex()} for i, page in enumerate(made)]


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "screen.hex"), "w") as out:
        out.write(screen().hex())
    with open(os.path.join(folder, "pages.json"), "w") as out:
        json.dump(pages(), out)


if __name__ == "__main__":
    main()
