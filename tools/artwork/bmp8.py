"""Palette quantisation and 8-bit Windows BMP output.

Everything the panel loads is an 8-bit palettised BMP in which palette index 0
is pure black, the colour the gauge system treats as transparent.  The rules
kept here:

* a pixel that is exactly (0, 0, 0) gets index 0, and no other pixel does;
* no other palette entry is (0, 0, 0), so "black" and "index 0" mean the same;
* colours an artwork names as exact get palette entries of their own, and
  pixels of exactly that colour use them;
* the rest are reduced by a median cut that only ever averages non-black
  colours, so nothing drawn ever turns transparent.

Every step is ordered explicitly, so the same pixels always give the same bytes.
"""

from __future__ import annotations

import struct
from collections import Counter

BLACK = (0, 0, 0)
PALETTE_SIZE = 256
# Unused palette slots are filled with this so that index 0 stays the only
# black entry.
FILLER = (255, 255, 255)


class Image:
    """An RGB image, rows top-down, every pixel an (r, g, b) tuple of ints."""

    def __init__(self, width: int, height: int, fill=BLACK):
        self.width = width
        self.height = height
        self.px = [tuple(fill)] * (width * height)

    def get(self, x: int, y: int):
        return self.px[y * self.width + x]

    def set(self, x: int, y: int, colour) -> None:
        if 0 <= x < self.width and 0 <= y < self.height:
            self.px[y * self.width + x] = tuple(int(c) for c in colour)

    def coords(self):
        for y in range(self.height):
            for x in range(self.width):
                yield x, y


def _mean(entries):
    total = sum(n for _, n in entries)
    mean = tuple(int(sum(c[i] * n for c, n in entries) / total + 0.5) for i in range(3))
    return mean if mean != BLACK else (1, 1, 1)


def _median_cut(counts: dict, boxes_wanted: int) -> list:
    """Reduces weighted colours to at most boxes_wanted representative colours."""
    boxes = [sorted(counts.items())]
    while len(boxes) < boxes_wanted:
        best, best_score = None, 0.0
        for i, box in enumerate(boxes):
            if len(box) < 2:
                continue
            spread = max(max(c[ch] for c, _ in box) - min(c[ch] for c, _ in box) for ch in range(3))
            score = spread * sum(n for _, n in box) ** 0.5
            if score > best_score:
                best, best_score = i, score
        if best is None:
            break
        box = boxes.pop(best)
        ranges = [max(c[ch] for c, _ in box) - min(c[ch] for c, _ in box) for ch in range(3)]
        ch = ranges.index(max(ranges))
        box.sort(key=lambda e: (e[0][ch], e[0]))
        half = sum(n for _, n in box) / 2
        run, cut = 0, 1
        for i, (_, n) in enumerate(box[:-1]):
            run += n
            cut = i + 1
            if run >= half:
                break
        boxes.insert(best, box[cut:])
        boxes.insert(best, box[:cut])
    return [_mean(box) for box in boxes]


def quantise(image: Image, exact=()) -> tuple[list, list]:
    """Returns (palette of 256 colours, one palette index per pixel)."""
    exact_colours = []
    for c in exact:
        c = tuple(c)
        if c != BLACK and c not in exact_colours:
            exact_colours.append(c)
    counts = Counter(p for p in image.px if p != BLACK)
    others = {c: n for c, n in counts.items() if c not in exact_colours}
    room = PALETTE_SIZE - 1 - len(exact_colours)
    if room < 0:
        raise ValueError("more exact colours than palette entries")

    if len(others) <= room:
        reduced = sorted(others, key=lambda c: (-others[c], c))
    else:
        reduced = [c for c in _median_cut(others, room) if c not in exact_colours]
        reduced = list(dict.fromkeys(reduced))

    palette = [BLACK] + exact_colours + reduced
    lookup = {BLACK: 0}
    for i, c in enumerate(palette[1:], start=1):
        lookup.setdefault(c, i)

    def nearest(c):
        best, best_d = 1, None
        for i in range(1, len(palette)):
            p = palette[i]
            d = (p[0] - c[0]) ** 2 + (p[1] - c[1]) ** 2 + (p[2] - c[2]) ** 2
            if best_d is None or d < best_d:
                best, best_d = i, d
        return best

    indices = []
    for p in image.px:
        if p not in lookup:
            lookup[p] = nearest(p)
        indices.append(lookup[p])

    palette += [FILLER] * (PALETTE_SIZE - len(palette))
    assert all(c != BLACK for c in palette[1:])
    return palette, indices


def encode(width: int, height: int, palette: list, indices: list) -> bytes:
    """Builds the file: BITMAPFILEHEADER, BITMAPINFOHEADER, palette, rows."""
    if len(palette) != PALETTE_SIZE or len(indices) != width * height:
        raise ValueError("palette or pixel count does not match the image")
    stride = (width + 3) & ~3
    pixel_bytes = bytearray()
    for y in range(height - 1, -1, -1):  # bottom-up
        row = indices[y * width:(y + 1) * width]
        pixel_bytes += bytes(row) + bytes(stride - width)
    colour_table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    offset = 14 + 40 + len(colour_table)
    info = struct.pack(
        "<IiiHHIIiiII",
        40,  # biSize
        width,
        height,  # positive: bottom-up
        1,  # biPlanes
        8,  # biBitCount
        0,  # BI_RGB
        len(pixel_bytes),
        0,  # biXPelsPerMeter
        0,  # biYPelsPerMeter
        PALETTE_SIZE,  # biClrUsed
        0,  # biClrImportant: all
    )
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(pixel_bytes), 0, 0, offset)
    return file_header + info + colour_table + bytes(pixel_bytes)


def to_bmp(image: Image, exact=()) -> bytes:
    palette, indices = quantise(image, exact)
    return encode(image.width, image.height, palette, indices)


def decode(data: bytes) -> Image:
    """Reads back what encode() writes (used for previews and self-checks)."""
    width, height = struct.unpack_from("<ii", data, 18)
    offset = struct.unpack_from("<I", data, 10)[0]
    palette = [
        (data[54 + 4 * i + 2], data[54 + 4 * i + 1], data[54 + 4 * i]) for i in range(PALETTE_SIZE)
    ]
    stride = (width + 3) & ~3
    image = Image(width, height)
    for y in range(height):
        row = offset + (height - 1 - y) * stride
        for x in range(width):
            image.px[y * width + x] = palette[data[row + x]]
    return image
