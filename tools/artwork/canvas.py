"""Thin helpers around pycairo shared by the artwork descriptions."""

from __future__ import annotations

import math

import cairo

from bmp8 import BLACK, Image


class Canvas:
    """A transparent ARGB surface; alpha is what later decides black or drawn."""

    def __init__(self, width: int, height: int):
        self.width = width
        self.height = height
        self.surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, width, height)
        self.ctx = cairo.Context(self.surface)
        self.ctx.set_antialias(cairo.ANTIALIAS_GRAY)

    def rgba(self):
        """Per pixel (r, g, b, a) as 0..255 ints, colours un-premultiplied."""
        self.surface.flush()
        data, stride = self.surface.get_data(), self.surface.get_stride()
        out = []
        for y in range(self.height):
            for x in range(self.width):
                b, g, r, a = data[y * stride + 4 * x:y * stride + 4 * x + 4]
                if a:
                    r, g, b = (min(255, (c * 255 + a // 2) // a) for c in (r, g, b))
                out.append((r, g, b, a))
        return out


def rgb(r, g, b):
    """cairo wants 0..1 floats; the descriptions speak 0..255."""
    return r / 255, g / 255, b / 255


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def clamp_colour(c):
    return tuple(max(0, min(255, int(round(v)))) for v in c)


def keyed(canvas: Canvas, inside=None, may_draw=None, threshold: int = 96, edge=(24, 24, 24)) -> Image:
    """Flattens a canvas onto the transparent key colour.

    Pixels for which inside(x, y) is True are always drawn: any coverage below
    full is blended towards the dark edge colour instead of black, so they
    never turn transparent.  Where may_draw(x, y) is True (everywhere when it
    is None) a pixel is drawn if the canvas covers at least threshold/255 of
    it, again blended towards the edge colour.  Every other pixel is pure black.
    """
    image = Image(canvas.width, canvas.height)
    for i, (r, g, b, a) in enumerate(canvas.rgba()):
        x, y = i % canvas.width, i // canvas.width
        drawn = inside is not None and inside(x, y)
        if not drawn and a >= threshold:
            drawn = may_draw is None or may_draw(x, y)
        if drawn:
            t = a / 255
            c = clamp_colour(mix(edge, (r, g, b), t))
            image.px[i] = c if c != BLACK else (1, 1, 1)
    return image


def rounded_rect(ctx, x0, y0, x1, y1, r):
    ctx.new_sub_path()
    ctx.arc(x1 - r, y0 + r, r, -math.pi / 2, 0)
    ctx.arc(x1 - r, y1 - r, r, 0, math.pi / 2)
    ctx.arc(x0 + r, y1 - r, r, math.pi / 2, math.pi)
    ctx.arc(x0 + r, y0 + r, r, math.pi, 3 * math.pi / 2)
    ctx.close_path()


def hexagon(ctx, cx, cy, radius, rotation=0.0):
    ctx.new_sub_path()
    for k in range(6):
        a = rotation + k * math.pi / 3
        ctx.line_to(cx + radius * math.cos(a), cy + radius * math.sin(a))
    ctx.close_path()


def screw_head(ctx, cx, cy, radius, slot_angle, light=(200, 200, 204), dark=(92, 92, 98)):
    """A domed slotted screw head lit from the upper left."""
    grad = cairo.RadialGradient(cx - radius * 0.35, cy - radius * 0.35, radius * 0.1, cx, cy, radius)
    grad.add_color_stop_rgb(0, *rgb(*light))
    grad.add_color_stop_rgb(1, *rgb(*dark))
    ctx.arc(cx, cy, radius, 0, 2 * math.pi)
    ctx.set_source(grad)
    ctx.fill()
    dx, dy = math.cos(slot_angle) * radius * 0.85, math.sin(slot_angle) * radius * 0.85
    ctx.move_to(cx - dx, cy - dy)
    ctx.line_to(cx + dx, cy + dy)
    ctx.set_source_rgb(*rgb(40, 40, 44))
    ctx.set_line_width(max(1.0, radius * 0.28))
    ctx.stroke()
