#!/usr/bin/python3
"""Draws every gauge bitmap and writes it into the source tree.

    /usr/bin/python3 tools/artwork/generate.py            # write the bitmaps
    /usr/bin/python3 tools/artwork/generate.py --check    # only compare with the tree
    /usr/bin/python3 tools/artwork/generate.py --preview DIR   # also write PNGs to look at

Run it with Debian's Python (tools/artwork/setup.sh installs what it needs).
The output depends only on this directory, pycairo/cairo and the DejaVu fonts,
so running it twice gives the same bytes.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import cairo  # noqa: E402

import baydoors  # noqa: E402
import bmp8  # noqa: E402
import plates  # noqa: E402
import togglebank  # noqa: E402
from bmp8 import Image  # noqa: E402

ROOT = HERE.parent.parent


def blank(width: int, height: int):
    return lambda: Image(width, height)


def _lens_colours():
    return sorted(set(baydoors.lens_unlit().px) - {bmp8.BLACK})


# Every bitmap: path in the tree, how to draw it, and the colours that must
# come out exactly as drawn.
BITMAPS = [
    ("speedgate/bitmaps/1000.bmp", blank(42, 54), ()),
    ("speedgate/bitmaps/1003.bmp", blank(42, 54), ()),
    ("speedgate/bitmaps/1004.bmp", blank(42, 54), ()),
    (
        "engine/slider/lubegauge/1000.bmp",
        lambda: plates.slider_plate("OIL", (115, 0, 0)),
        [(115, 0, 0), plates.MARK_LIGHT, plates.LABEL_GREY],
    ),
    (
        "engine/slider/tankgauge/1000.bmp",
        lambda: plates.slider_plate("FUEL", (128, 0, 0)),
        [(128, 0, 0), plates.MARK_LIGHT, plates.LABEL_GREY],
    ),
    ("engine/slider/2000.bmp", plates.bar, [plates.BAR]),
    (
        "engine/heatgauge/1000.bmp",
        plates.heat_dial,
        [plates.FACE_MID, plates.FACE_DARK, plates.FACE_LIGHT, plates.SCALE],
    ),
    ("engine/heatgauge/2000.bmp", plates.needle, [plates.NEEDLE]),
    ("baydoors/bitmaps/1000.bmp", baydoors.housing, _lens_colours),
    ("baydoors/bitmaps/1003.bmp", baydoors.lens_unlit, ()),
    ("baydoors/bitmaps/1004.bmp", baydoors.lens_lit, ()),
    ("togglebank/bitmaps/1000.bmp", togglebank.background, [(255, 255, 255)]),
    ("togglebank/bitmaps/2000.bmp", lambda: togglebank.switch(lever_up=False), ()),
    ("togglebank/bitmaps/2003.bmp", lambda: togglebank.switch(lever_up=True), ()),
]


def write_png(image: Image, path: Path, scale: int) -> None:
    surface = cairo.ImageSurface(cairo.FORMAT_RGB24, image.width * scale, image.height * scale)
    data, stride = surface.get_data(), surface.get_stride()
    for y in range(image.height * scale):
        for x in range(image.width * scale):
            r, g, b = image.get(x // scale, y // scale)
            data[y * stride + 4 * x:y * stride + 4 * x + 3] = bytes((b, g, r))
    surface.mark_dirty()
    surface.write_to_png(str(path))


def preview_scale(image: Image) -> int:
    return max(1, min(8, 480 // max(image.width, image.height)))


def write_previews(outputs: dict, directory: Path) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    for rel, image in outputs.items():
        name = rel.replace("/", "_").removesuffix(".bmp") + ".png"
        write_png(image, directory / name, preview_scale(image))
    # The toggle bank as the panel shows it: switches drawn over the labels,
    # black keyed out, alternately down and up.
    bank = Image(togglebank.BACKGROUND_W, togglebank.BACKGROUND_H)
    bank.px = list(outputs["togglebank/bitmaps/1000.bmp"].px)
    for n, left in enumerate((0, 153, 306, 460)):
        switch = outputs["togglebank/bitmaps/2003.bmp" if n % 2 else "togglebank/bitmaps/2000.bmp"]
        for x, y in switch.coords():
            colour = switch.get(x, y)
            if colour != bmp8.BLACK:
                bank.set(left + x, 37 + y, colour)
    write_png(bank, directory / "togglebank_composite.png", 2)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the tree, write nothing")
    parser.add_argument("--preview", type=Path, help="also write enlarged PNGs into this directory")
    args = parser.parse_args()

    stale, outputs = [], {}
    for rel, draw, exact in BITMAPS:
        data = bmp8.to_bmp(draw(), exact() if callable(exact) else exact)
        outputs[rel] = bmp8.decode(data)
        path = ROOT / rel
        if path.exists() and path.read_bytes() == data:
            continue
        if args.check:
            stale.append(rel)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        print(f"wrote {rel}")

    if args.preview:
        write_previews(outputs, args.preview)
    if stale:
        print("out of date: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
