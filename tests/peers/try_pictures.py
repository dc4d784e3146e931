#!/usr/bin/env python3
"""Pictures for the simulated receiver of the hand-run try (Python 3, standard library only).

    try_pictures.py FOLDER

Writes FOLDER/screen.hex, the receiver's own screen (a 960 x 540 PNG, as hexadecimal
text for the screen service's "image_hex"), and FOLDER/pages.json, three board pages
in the form of the pages service's "pages" option. The pages are JPEG files named
page1.jpg and so on, as a receiver's board serves them.
"""

import json
import math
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


# --- JPEG (baseline, 4:4:4, Huffman tables made for each picture) --------------

LUMA = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
        14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
CHROMA = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99,
          47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32
# Row-major index of each coefficient in zig-zag order.
ZIGZAG = sorted(range(64), key=lambda i: (i // 8 + i % 8, (i // 8) if (i // 8 + i % 8) % 2 else (i % 8)))
DCT = [[(math.sqrt(0.5) if u == 0 else 1.0) / 2 * math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)]
       for u in range(8)]


def scaled_table(table, quality):
    scale = 200 - 2 * quality if quality >= 50 else 5000 // quality
    return [min(255, max(1, (q * scale + 50) // 100)) for q in table]


def ycbcr(r, g, b):
    return (0.299 * r + 0.587 * g + 0.114 * b - 128,
            -0.168736 * r - 0.331264 * g + 0.5 * b,
            0.5 * r - 0.418688 * g - 0.081312 * b)


def forward_dct(samples):
    rows = [[sum(DCT[u][x] * samples[y * 8 + x] for x in range(8)) for u in range(8)] for y in range(8)]
    return [sum(DCT[v][y] * rows[y][u] for y in range(8)) for v in range(8) for u in range(8)]


def category(value):
    value = abs(value)
    bits = 0
    while value:
        bits += 1
        value >>= 1
    return bits


def extra_bits(value, size):
    return value if value >= 0 else value + (1 << size) - 1


def huffman_table(freq):
    """Code lengths of at most 16 bits for the symbols used, no code all ones (as T.81 Annex K.2)."""
    freq = list(freq) + [1]  # the reserved symbol keeps the all-ones code free
    size, others = [0] * 257, [-1] * 257
    while True:
        used = sorted((f, -i) for i, f in enumerate(freq) if f > 0)
        if len(used) < 2:
            break
        v1, v2 = -used[0][1], -used[1][1]
        freq[v1] += freq[v2]
        freq[v2] = 0
        for v in (v1, v2):
            size[v] += 1
            while others[v] >= 0:
                v = others[v]
                size[v] += 1
        v = v1
        while others[v] >= 0:
            v = others[v]
        others[v] = v2
    bits = [0] * 33
    for s in size:
        if s:
            bits[s] += 1
    for i in range(32, 16, -1):
        while bits[i] > 0:
            j = i - 2
            while bits[j] == 0:
                j -= 1
            bits[i] -= 2
            bits[i - 1] += 1
            bits[j + 1] += 2
            bits[j] -= 1
    i = 16
    while bits[i] == 0:
        i -= 1
    bits[i] -= 1
    values = [v for _, v in sorted((size[v], v) for v in range(256) if size[v])]
    codes, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length]):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return bits[1:17], values, codes


def jpeg(canvas, quality=90):
    tables = [scaled_table(LUMA, quality), scaled_table(CHROMA, quality)]
    width, height, pixels = canvas.width, canvas.height, canvas.pixels
    symbols = []  # (AC table?, symbol, bits, length)
    previous = [0, 0, 0]
    flat = {}
    for by in range(0, height, 8):
        rows = [min(by + y, height - 1) for y in range(8)]
        for bx in range(0, width, 8):
            xs = [min(bx + x, width - 1) for x in range(8)]
            first = bytes(pixels[(rows[0] * width + xs[0]) * 3:(rows[0] * width + xs[0]) * 3 + 3])
            line = first * 8
            same = bx + 8 <= width and all(
                pixels[(r * width + bx) * 3:(r * width + bx + 8) * 3] == line for r in rows)
            if same:
                if first not in flat:
                    flat[first] = [[round(8 * c / tables[k > 0][0])] + [0] * 63
                                   for k, c in enumerate(ycbcr(*first))]
                blocks = flat[first]
            else:
                planes = [[], [], []]
                for r in rows:
                    for x in xs:
                        at = (r * width + x) * 3
                        for k, c in enumerate(ycbcr(pixels[at], pixels[at + 1], pixels[at + 2])):
                            planes[k].append(c)
                blocks = []
                for k in range(3):
                    coefficients = forward_dct(planes[k])
                    blocks.append([round(coefficients[i] / tables[k > 0][i]) for i in ZIGZAG])
            for k, block in enumerate(blocks):
                diff = block[0] - previous[k]
                previous[k] = block[0]
                size = category(diff)
                symbols.append((0, size, extra_bits(diff, size), size))
                run = 0
                last = max([i for i in range(1, 64) if block[i]] or [0])
                for i in range(1, last + 1):
                    if block[i] == 0:
                        run += 1
                        continue
                    while run > 15:
                        symbols.append((1, 0xF0, 0, 0))
                        run -= 16
                    size = category(block[i])
                    symbols.append((1, (run << 4) | size, extra_bits(block[i], size), size))
                    run = 0
                if last < 63:
                    symbols.append((1, 0x00, 0, 0))
    freqs = [[0] * 256, [0] * 256]
    for table, symbol, _, _ in symbols:
        freqs[table][symbol] += 1
    huffman = [huffman_table(f) for f in freqs]
    out, acc, count = bytearray(), 0, 0
    for table, symbol, value, length in symbols:
        code, code_length = huffman[table][2][symbol]
        for bits, n in ((code, code_length), (value, length)):
            acc = (acc << n) | bits
            count += n
            while count >= 8:
                count -= 8
                byte = (acc >> count) & 0xFF
                out.append(byte)
                if byte == 0xFF:
                    out.append(0)
            acc &= (1 << count) - 1
    if count:
        byte = ((acc << (8 - count)) | ((1 << (8 - count)) - 1)) & 0xFF
        out.append(byte)
        if byte == 0xFF:
            out.append(0)

    def segment(marker, data):
        return bytes([0xFF, marker]) + struct.pack(">H", len(data) + 2) + data

    dqt = b"".join(bytes([k]) + bytes(tables[k][i] for i in ZIGZAG) for k in range(2))
    sof = struct.pack(">BHHB", 8, height, width, 3) + bytes([1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1])
    dht = b"".join(bytes([cls << 4]) + bytes(huffman[cls][0]) + bytes(huffman[cls][1]) for cls in range(2))
    sos = bytes([3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0])
    return (b"\xff\xd8" + segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00") + segment(0xDB, dqt)
            + segment(0xC0, sof) + segment(0xC4, dht) + segment(0xDA, sos) + bytes(out) + b"\xff\xd9")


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
    return [{"name": "page%d.jpg" % (i + 1), "hex": jpeg(page).hex()} for i, page in enumerate(made)]


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "screen.hex"), "w") as out:
        out.write(screen().hex())
    with open(os.path.join(folder, "pages.json"), "w") as out:
        json.dump(pages(), out)


if __name__ == "__main__":
    main()
