"""The toggle bank: the labelled background and the switch in both positions."""

from __future__ import annotations

import math

import cairo

from bmp8 import Image
from canvas import Canvas, hexagon, keyed, rgb

# ---------------------------------------------------------------- background

BACKGROUND_W, BACKGROUND_H = 540, 150
FONT_FACE = "DejaVu Sans"
# (first line, second line, first ink column, last ink column)
LABELS = [
    ("PITOT", "HEAT", 1, 66),
    ("NAV.", "LIGHTS", 146, 227),
    ("LAND.", "LIGHTS", 295, 376),
    ("CABIN", "LIGHTS", 452, 533),
]
# Ink rows of the first and second line of every label, and the size that
# roughly gives that cap height.
LINE_ROWS = [(2, 21), (29, 47)]
LINE_SIZES = [26.0, 24.6]
INK_CUT = 40  # coverage (of 255) below which a text pixel is left black


class Line:
    """One line of a label rendered on its own: coverage per pixel and its ink box."""

    def __init__(self, text: str, size: float, squeeze: float, phase_y: float):
        self.width = int(size * len(text)) + 16
        self.height = int(size * 1.4) + 8
        surface = cairo.ImageSurface(cairo.FORMAT_A8, self.width, self.height)
        ctx = cairo.Context(surface)
        options = cairo.FontOptions()
        options.set_antialias(cairo.ANTIALIAS_GRAY)
        options.set_hint_style(cairo.HINT_STYLE_NONE)
        options.set_hint_metrics(cairo.HINT_METRICS_OFF)
        ctx.set_font_options(options)
        ctx.select_font_face(FONT_FACE, cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_BOLD)
        ctx.set_font_matrix(cairo.Matrix(size * squeeze, 0, 0, size, 0, 0))
        ctx.move_to(4, size * 1.1 + phase_y)
        ctx.show_text(text)
        surface.flush()
        data, stride = surface.get_data(), surface.get_stride()
        self.cover = {}
        for y in range(self.height):
            for x in range(self.width):
                v = data[y * stride + x]
                if v >= INK_CUT:
                    self.cover[(x, y)] = v
        xs = [x for x, _ in self.cover]
        ys = [y for _, y in self.cover]
        self.left, self.right = min(xs), max(xs)
        self.top, self.bottom = min(ys), max(ys)

    @property
    def ink_width(self) -> int:
        return self.right - self.left + 1

    @property
    def ink_height(self) -> int:
        return self.bottom - self.top + 1


def _fit_height(text: str, nominal: float, rows: int, squeeze: float) -> tuple:
    """Size and vertical phase nearest the nominal size whose ink is exactly rows tall."""
    for step in range(0, 41):
        for size in (nominal + step * 0.05, nominal - step * 0.05) if step else (nominal,):
            for eighth in range(8):
                if Line(text, size, squeeze, eighth / 8).ink_height == rows:
                    return size, eighth / 8
    raise RuntimeError(f"no size sets {text!r} {rows} rows tall")


def _fit_label(first: str, second: str, lo: int, hi: int) -> list:
    """Returns [(Line, left, top)] placing both lines exactly in their ink boxes."""
    span = hi - lo + 1
    texts = (first, second)
    heights = [b - a + 1 for a, b in LINE_ROWS]
    fits = [_fit_height(t, s, h, 0.85) for t, s, h in zip(texts, LINE_SIZES, heights)]
    # Both lines share one horizontal squeeze; the wider line sets the span.
    probe = [Line(t, size, 0.85, phase) for t, (size, phase) in zip(texts, fits)]
    wide = 0 if probe[0].ink_width >= probe[1].ink_width else 1
    guess = 0.85 * span / probe[wide].ink_width
    # Try squeezes ever further from the first guess, alternately wider and narrower.
    for step in range(0, 200):
        squeeze = guess + (step + 1) // 2 * 0.0005 * (1 if step % 2 else -1)
        lines = [Line(t, size, squeeze, phase) for t, (size, phase) in zip(texts, fits)]
        if max(line.ink_width for line in lines) != span:
            continue
        if [line.ink_height for line in lines] != heights:
            continue
        placed = []
        for line, (top, _) in zip(lines, LINE_ROWS):
            left = lo + (span - line.ink_width) // 2
            placed.append((line, left - line.left, top - line.top))
        return placed
    raise RuntimeError(f"no squeeze sets {first} {second} {span} columns wide")


def background() -> Image:
    image = Image(BACKGROUND_W, BACKGROUND_H)
    for first, second, lo, hi in LABELS:
        for line, dx, dy in _fit_label(first, second, lo, hi):
            for (x, y), v in line.cover.items():
                image.set(x + dx, y + dy, (v, v, v))
    return image


# ---------------------------------------------------------------- switch

SWITCH_W, SWITCH_H = 68, 97
PIVOT = (34.0, 48.5)  # between columns 33 and 34, on the centre of row 48
PLATE_R = 30.0  # circumradius of the hexagonal plate; flats at the top and bottom
LEVER_TIP_DOWN = 97.6  # past the bottom edge: the lever leaves the picture
LEVER_TIP_UP = 6.0  # top of the lever's knob when it is up: first lever row 6


def _plate(ctx, brightness: float) -> None:
    cx, cy = PIVOT

    def grey(v, alpha=None):
        v = v * brightness / 255
        return (v, v, v * 1.02) if alpha is None else (v, v, v * 1.02, alpha)

    # Outer bevel: lit at the upper left, shaded at the lower right.
    outer = cairo.LinearGradient(cx - 26, cy - 26, cx + 26, cy + 26)
    outer.add_color_stop_rgb(0.0, *grey(244))
    outer.add_color_stop_rgb(0.5, *grey(176))
    outer.add_color_stop_rgb(1.0, *grey(92))
    hexagon(ctx, cx, cy, PLATE_R)
    ctx.set_source(outer)
    ctx.fill()
    # The flat face: brushed, with a soft sheen across it.
    face = cairo.LinearGradient(cx - 24, cy - 20, cx + 24, cy + 20)
    face.add_color_stop_rgb(0.0, *grey(212))
    face.add_color_stop_rgb(0.35, *grey(196))
    face.add_color_stop_rgb(0.55, *grey(178))
    face.add_color_stop_rgb(1.0, *grey(150))
    hexagon(ctx, cx, cy, PLATE_R - 3.2)
    ctx.set_source(face)
    ctx.fill()
    for i in range(-22, 23, 2):  # fine brushing marks
        ctx.move_to(cx - 28, cy + i + 0.5)
        ctx.line_to(cx + 28, cy + i + 0.5)
    ctx.set_source_rgba(*grey(255, 0.05))
    ctx.set_line_width(0.6)
    ctx.stroke()
    # Engraved ring around the pivot: a dark groove whose lower right lip
    # catches the light.
    ctx.arc(cx + 0.7, cy + 0.7, 16.0, 0, 2 * math.pi)
    ctx.set_source_rgba(*grey(255, 0.85))
    ctx.set_line_width(1.1)
    ctx.stroke()
    ctx.arc(cx, cy, 16.0, 0, 2 * math.pi)
    ctx.set_source_rgb(*grey(58))
    ctx.set_line_width(1.3)
    ctx.stroke()
    # The threaded bushing and its nut, in which the lever pivots.
    nut = cairo.LinearGradient(cx - 10, cy - 10, cx + 10, cy + 10)
    nut.add_color_stop_rgb(0.0, *grey(236))
    nut.add_color_stop_rgb(1.0, *grey(104))
    hexagon(ctx, cx, cy, 10.5, math.pi / 6)
    ctx.set_source(nut)
    ctx.fill()
    bush = cairo.RadialGradient(cx - 2.5, cy - 2.5, 0.5, cx, cy, 7.0)
    bush.add_color_stop_rgb(0.0, *grey(250))
    bush.add_color_stop_rgb(0.6, *grey(150))
    bush.add_color_stop_rgb(1.0, *grey(70))
    ctx.arc(cx, cy, 7.0, 0, 2 * math.pi)
    ctx.set_source(bush)
    ctx.fill()
    ctx.arc(cx, cy, 3.6, 0, 2 * math.pi)
    ctx.set_source_rgb(*grey(36))
    ctx.fill()


def _lever(ctx, tip_y: float) -> None:
    """A dark green bat lever from the pivot to a rounded knob at tip_y."""
    cx, cy = PIVOT
    direction = 1 if tip_y > cy else -1
    knob_half_h = 4.5
    knob_y = tip_y - direction * knob_half_h

    def fill(source):
        # Shaft and knob are filled one after the other: as one path their
        # overlap could cancel out, depending on which way each winds.
        ctx.move_to(cx - 3.0, cy)
        ctx.line_to(cx + 3.0, cy)
        ctx.line_to(cx + 5.5, knob_y)
        ctx.line_to(cx - 5.5, knob_y)
        ctx.close_path()
        ctx.set_source(source)
        ctx.fill()
        ctx.save()
        ctx.translate(cx, knob_y)
        ctx.scale(6.5, knob_half_h)
        ctx.arc(0, 0, 1, 0, 2 * math.pi)
        ctx.restore()
        ctx.set_source(source)
        ctx.fill()

    # Drop shadow on the plate (only there: off the plate it would show as a
    # dark fringe), then the round-section lever lit from the left.
    ctx.save()
    hexagon(ctx, cx, cy, PLATE_R)
    ctx.clip()
    ctx.translate(1.6, 1.6)
    ctx.push_group()
    fill(cairo.SolidPattern(0, 0, 0))
    ctx.pop_group_to_source()
    ctx.paint_with_alpha(0.45)
    ctx.restore()
    body = cairo.LinearGradient(cx - 6.5, 0, cx + 6.5, 0)
    body.add_color_stop_rgb(0.0, *rgb(10, 40, 18))
    body.add_color_stop_rgb(0.28, *rgb(74, 138, 84))
    body.add_color_stop_rgb(0.45, *rgb(34, 96, 48))
    body.add_color_stop_rgb(0.8, *rgb(16, 62, 28))
    body.add_color_stop_rgb(1.0, *rgb(8, 34, 14))
    fill(body)
    # Where the lever enters the bushing.
    ctx.arc(cx, cy, 3.4, 0, 2 * math.pi)
    ctx.set_source_rgb(*rgb(14, 52, 24))
    ctx.fill()
    # A glint on the knob.
    ctx.save()
    ctx.translate(cx - 2.2, knob_y - 1.3)
    ctx.scale(2.2, 1.2)
    ctx.arc(0, 0, 1, 0, 2 * math.pi)
    ctx.restore()
    ctx.set_source_rgba(0.75, 0.95, 0.78, 0.55)
    ctx.fill()


def switch(lever_up: bool) -> Image:
    cv = Canvas(SWITCH_W, SWITCH_H)
    _plate(cv.ctx, 0.86 if lever_up else 1.0)
    _lever(cv.ctx, LEVER_TIP_UP if lever_up else LEVER_TIP_DOWN)
    return keyed(cv, threshold=100, edge=(22, 22, 24))
