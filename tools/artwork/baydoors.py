"""The bay doors warning light: housing, unlit lens and lit lens."""

from __future__ import annotations

import math

import cairo

from bmp8 import Image
from canvas import Canvas, clamp_colour, keyed, mix, rgb

SIZE = 51
C = 25  # centre pixel of the light
RING_R2 = 22.5 ** 2  # the bezel's outer edge: rows and columns 3..47
TAB_ROWS = (18, 32)


def in_lens(x: int, y: int) -> bool:
    """The lens disc, 35 px across (columns and rows 8..42), 957 pixels.

    Every pixel whose centre lies within sqrt(304) of the centre, plus the
    eight pixels at a squared distance of 305 that sit off the axes,
    (+-16, +-7) and (+-7, +-16): those are covered a shade more by a circle of
    radius 17.475 than their neighbours (+-17, +-4) and (+-4, +-17) are.
    """
    dx, dy = abs(x - C), abs(y - C)
    d2 = dx * dx + dy * dy
    return d2 <= 304 or (d2 == 305 and {dx, dy} == {16, 7})


# Shades 0..1 are mapped through these ramps.  Each keeps its colours inside
# the range the lens glass shows, so every shade is a plausible red.
UNLIT_DARK, UNLIT_BRIGHT = (33, 0, 0), (107, 24, 16)
LIT_DEEP, LIT_BODY, LIT_HOT = (156, 8, 8), (206, 8, 8), (255, 239, 239)
SHADE_LEVELS = 96


def unlit_colour(t: float):
    t = round(t * (SHADE_LEVELS - 1)) / (SHADE_LEVELS - 1)
    r = UNLIT_DARK[0] + (UNLIT_BRIGHT[0] - UNLIT_DARK[0]) * t
    return clamp_colour((r, UNLIT_BRIGHT[1] * t * t, UNLIT_BRIGHT[2] * t * t))


def lit_colour(t: float):
    t = round(t * (SHADE_LEVELS - 1)) / (SHADE_LEVELS - 1)
    if t <= 0.8:
        return clamp_colour(mix(LIT_DEEP, LIT_BODY, t / 0.8))
    return clamp_colour(mix(LIT_BODY, LIT_HOT, ((t - 0.8) / 0.2) ** 1.3))


def _shade(draw) -> list:
    """Renders a grey lighting study of the lens; returns 0..1 per pixel."""
    cv = Canvas(SIZE, SIZE)
    cv.ctx.translate(0.5, 0.5)  # integer coordinates are pixel centres
    draw(cv.ctx)
    return [r / 255 for r, _, _, _ in cv.rgba()]


def _fresnel(ctx, strength: float) -> None:
    """Concentric prism steps of the lens: a bright edge and a dark edge each."""
    for radius in (5.0, 9.0, 13.0):
        ctx.arc(C, C, radius, 0, 2 * math.pi)
        ctx.set_source_rgba(1, 1, 1, strength)
        ctx.set_line_width(0.9)
        ctx.stroke()
        ctx.arc(C, C, radius + 1.0, 0, 2 * math.pi)
        ctx.set_source_rgba(0, 0, 0, strength * 0.8)
        ctx.set_line_width(0.9)
        ctx.stroke()


def _unlit_study(ctx) -> None:
    body = cairo.RadialGradient(C - 4, C - 6, 1, C, C, 18)
    body.add_color_stop_rgb(0.0, 0.78, 0.78, 0.78)
    body.add_color_stop_rgb(0.7, 0.50, 0.50, 0.50)
    body.add_color_stop_rgb(1.0, 0.20, 0.20, 0.20)
    ctx.rectangle(-1, -1, SIZE + 1, SIZE + 1)
    ctx.set_source(body)
    ctx.fill()
    _fresnel(ctx, 0.22)
    # A window's reflection on the glass, upper left.
    ctx.save()
    ctx.translate(C - 7, C - 8)
    ctx.rotate(-0.6)
    ctx.scale(4.5, 2.2)
    ctx.arc(0, 0, 1, 0, 2 * math.pi)
    ctx.restore()
    glint = cairo.RadialGradient(C - 7, C - 8, 0, C - 7, C - 8, 4.5)
    glint.add_color_stop_rgba(0.0, 1, 1, 1, 0.9)
    glint.add_color_stop_rgba(1.0, 1, 1, 1, 0.0)
    ctx.set_source(glint)
    ctx.fill()
    # The lens sits in the bezel's shadow along its rim.
    ctx.arc(C, C, 17.0, 0, 2 * math.pi)
    ctx.set_source_rgba(0, 0, 0, 0.55)
    ctx.set_line_width(1.4)
    ctx.stroke()


def _lit_study(ctx) -> None:
    hot_y = C - 3
    body = cairo.RadialGradient(C, hot_y, 0, C, C, 18.5)
    body.add_color_stop_rgb(0.0, 1.0, 1.0, 1.0)
    body.add_color_stop_rgb(0.1, 0.95, 0.95, 0.95)
    body.add_color_stop_rgb(0.3, 0.80, 0.80, 0.80)
    body.add_color_stop_rgb(0.65, 0.55, 0.55, 0.55)
    body.add_color_stop_rgb(1.0, 0.15, 0.15, 0.15)
    ctx.rectangle(-1, -1, SIZE + 1, SIZE + 1)
    ctx.set_source(body)
    ctx.fill()
    _fresnel(ctx, 0.2)
    ctx.arc(C, C, 17.0, 0, 2 * math.pi)
    ctx.set_source_rgba(0, 0, 0, 0.35)
    ctx.set_line_width(1.2)
    ctx.stroke()


def _lens(ramp, study) -> Image:
    shades = _shade(study)
    image = Image(SIZE, SIZE)
    for x, y in image.coords():
        if in_lens(x, y):
            image.set(x, y, ramp(shades[y * SIZE + x]))
    return image


def lens_unlit() -> Image:
    return _lens(unlit_colour, _unlit_study)


def lens_lit() -> Image:
    return _lens(lit_colour, _lit_study)


def housing() -> Image:
    cv = Canvas(SIZE, SIZE)
    ctx = cv.ctx
    ctx.translate(0.5, 0.5)
    top, bottom = TAB_ROWS

    # The mounting tab behind the bezel, running off both edges.
    tab = cairo.LinearGradient(0, top - 0.5, 0, bottom + 0.5)
    tab.add_color_stop_rgb(0.0, *rgb(104, 104, 108))
    tab.add_color_stop_rgb(0.12, *rgb(78, 78, 82))
    tab.add_color_stop_rgb(0.88, *rgb(60, 60, 64))
    tab.add_color_stop_rgb(1.0, *rgb(38, 38, 42))
    ctx.rectangle(-1, top - 0.5, SIZE + 1, bottom - top + 1)
    ctx.set_source(tab)
    ctx.fill()
    ctx.arc(C + 0.8, C + 0.8, 23.0, 0, 2 * math.pi)  # the bezel's shadow on the tab
    ctx.set_source_rgba(0, 0, 0, 0.45)
    ctx.fill()

    # Polished bezel: bright where it faces the light at the upper left, with
    # a second reflection at the lower right, and a dark step down to the lens.
    polish = cairo.LinearGradient(C - 22, C - 22, C + 22, C + 22)
    for stop, grey in ((0.0, 236), (0.22, 196), (0.5, 128), (0.72, 150), (0.84, 204), (1.0, 112)):
        polish.add_color_stop_rgb(stop, *rgb(grey, grey, grey + 4))
    ctx.arc(C, C, 23.0, 0, 2 * math.pi)
    ctx.set_source(polish)
    ctx.fill()
    inner = cairo.LinearGradient(C - 20, C - 20, C + 20, C + 20)
    inner.add_color_stop_rgb(0.0, *rgb(110, 110, 114))
    inner.add_color_stop_rgb(1.0, *rgb(222, 222, 226))
    ctx.arc(C, C, 19.6, 0, 2 * math.pi)
    ctx.set_source(inner)
    ctx.fill()
    ctx.arc(C, C, 18.2, 0, 2 * math.pi)
    ctx.set_source_rgb(*rgb(40, 40, 44))
    ctx.fill()

    def inside(x, y):
        return (x - C) ** 2 + (y - C) ** 2 <= RING_R2 or top <= y <= bottom

    image = keyed(cv, inside=inside, may_draw=lambda x, y: False, edge=(40, 40, 44))
    lens = lens_unlit()
    for x, y in image.coords():
        if in_lens(x, y):
            image.set(x, y, lens.get(x, y))
    return image
