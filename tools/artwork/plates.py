"""The engine slider plates (OIL and FUEL), their shared bar, the heat dial and its needle."""

from __future__ import annotations

import math

import cairo

import pixfont
from bmp8 import Image
from canvas import Canvas, clamp_colour, keyed, mix, rgb, rounded_rect, screw_head

# ---------------------------------------------------------------- slider plates

PLATE_W, PLATE_H = 35, 67
PLATE_CORNER = 4.0  # radius of the plate's rounded corners, inside the 1 px black frame
SCREWS = [(6, 6), (28, 6), (6, 60), (28, 60)]
SCREW_SLOTS = [math.radians(a) for a in (35, -20, 75, 10)]
LABEL_TOP = 4
WINDOW = (7, 10, 28, 57)  # x0, y0, x1, y1 inclusive, rim included
MARK_LIGHT = (236, 232, 218)
LABEL_GREY = (200, 200, 200)
BAR = (254, 251, 233)

READINGS = range(0, 151, 10)
LONG_READINGS = (0, 30, 60, 90, 120, 150)


def reading_row(reading: int) -> int:
    """Face reading 0..150 to the row of its graduation (0 low, 150 high)."""
    return math.floor(52 - 37 * reading / 150 + 0.5)


def _in_plate(x: int, y: int) -> bool:
    """True for pixels whose centre lies on the rounded plate inside the frame."""
    if not (1 <= x <= PLATE_W - 2 and 1 <= y <= PLATE_H - 2):
        return False
    px, py = x + 0.5, y + 0.5
    r = PLATE_CORNER
    cx = min(max(px, 1 + r), PLATE_W - 1 - r)
    cy = min(max(py, 1 + r), PLATE_H - 1 - r)
    return (px - cx) ** 2 + (py - cy) ** 2 <= r * r


def slider_plate(label: str, plate) -> Image:
    cv = Canvas(PLATE_W, PLATE_H)
    ctx = cv.ctx
    light = tuple(min(255, c * 1.45) for c in plate)
    shade = tuple(c * 0.55 for c in plate)

    # The plate, with a one-pixel bevel: lit along the top and left, shaded
    # along the bottom and right.  The flat face keeps the exact plate colour.
    rounded_rect(ctx, 1, 1, PLATE_W - 1, PLATE_H - 1, PLATE_CORNER)
    ctx.set_source_rgb(*rgb(*plate))
    ctx.fill()
    bevel = cairo.LinearGradient(1, 1, PLATE_W - 1, PLATE_H - 1)
    bevel.add_color_stop_rgb(0.0, *rgb(*light))
    bevel.add_color_stop_rgb(0.45, *rgb(*plate))
    bevel.add_color_stop_rgb(0.55, *rgb(*plate))
    bevel.add_color_stop_rgb(1.0, *rgb(*shade))
    rounded_rect(ctx, 1.5, 1.5, PLATE_W - 1.5, PLATE_H - 1.5, PLATE_CORNER - 0.5)
    ctx.set_source(bevel)
    ctx.set_line_width(1.0)
    ctx.stroke()

    # Screw heads, each with a soft shadow towards the lower right.
    for (sx, sy), slot in zip(SCREWS, SCREW_SLOTS):
        ctx.arc(sx + 0.5 + 0.7, sy + 0.5 + 0.7, 2.7, 0, 2 * math.pi)
        ctx.set_source_rgb(*rgb(*shade))
        ctx.fill()
        screw_head(ctx, sx + 0.5, sy + 0.5, 2.6, slot, light=(214, 212, 208), dark=(98, 96, 96))

    # The window: a recessed dark glass behind a grey rim that is shaded on the
    # top and left and catches the light on the bottom and right.
    x0, y0, x1, y1 = WINDOW
    rim = cairo.LinearGradient(x0, y0, x1 + 1, y1 + 1)
    rim.add_color_stop_rgb(0.0, *rgb(92, 92, 94))
    rim.add_color_stop_rgb(1.0, *rgb(168, 168, 170))
    rounded_rect(ctx, x0, y0, x1 + 1, y1 + 1, 1.5)
    ctx.set_source(rim)
    ctx.fill()
    glass = cairo.LinearGradient(0, y0 + 1, 0, y1)
    glass.add_color_stop_rgb(0.0, *rgb(14, 14, 15))
    glass.add_color_stop_rgb(0.06, *rgb(22, 22, 23))
    glass.add_color_stop_rgb(1.0, *rgb(40, 39, 38))
    ctx.rectangle(x0 + 1, y0 + 1, x1 - x0 - 1, y1 - y0 - 1)
    ctx.set_source(glass)
    ctx.fill()

    image = keyed(cv, inside=_in_plate, may_draw=lambda x, y: False, edge=shade)

    # Lettering, graduations and figures are set pixel for pixel.
    pixfont.draw_centred(image, label, PLATE_W // 2, LABEL_TOP + 2, LABEL_GREY)
    for reading in READINGS:
        row = reading_row(reading)
        first = 13 if reading in LONG_READINGS else 14
        for x in range(first, 17):
            image.set(x, row, MARK_LIGHT)
        if reading in LONG_READINGS:
            pixfont.draw(image, str(reading), 18, row - 2, MARK_LIGHT)
    return image


def bar() -> Image:
    return Image(5, 1, BAR)


# ---------------------------------------------------------------- heat dial

DIAL = 61
CENTRE = 30
FACE_LIGHT, FACE_MID, FACE_DARK = (66, 74, 90), (57, 66, 82), (49, 57, 74)
SCALE = (237, 236, 237)
NEEDLE = (239, 232, 218)
VISIBLE_R2 = 29.5 ** 2  # beyond this the dial is transparent, bar the corner screws
CORNER_SCREWS = [(5, 5), (55, 5), (5, 55), (55, 55)]
CORNER_SCREW_R = 3.4

# Where the scale's figures sit on the ring; the scale is not linear, so the
# marks are placed from these points rather than from an even sweep.
CALIBRATION = {0: (22, 50), 20: (8, 31), 40: (20, 11), 60: (43, 12), 80: (51, 32), 100: (38, 50)}
FIGURES = {0: (24, 45), 20: (15, 31), 40: (21, 17), 60: (41, 18), 80: (44, 32), 100: (36, 45)}
SCALE_R = 21.8


def _angle(point) -> float:
    """Screen angle of a point about the centre (y down, so growing clockwise)."""
    return math.atan2(point[1] - CENTRE, point[0] - CENTRE)


def mark_angles() -> dict:
    """Angles of all graduations: the calibration points and the halfway marks."""
    readings = sorted(CALIBRATION)
    angles = {}
    for i, reading in enumerate(readings):
        angles[reading] = _angle(CALIBRATION[reading])
        if i:
            a, b = angles[readings[i - 1]], angles[reading]
            if b < a:
                b += 2 * math.pi
            angles[(readings[i - 1] + reading) // 2] = (a + b) / 2
    return angles


def _near_corner_screw(x: int, y: int) -> bool:
    return any((x - sx) ** 2 + (y - sy) ** 2 <= (CORNER_SCREW_R + 1) ** 2 for sx, sy in CORNER_SCREWS)


def heat_dial() -> Image:
    cv = Canvas(DIAL, DIAL)
    ctx = cv.ctx
    ctx.translate(0.5, 0.5)  # from here on, integer coordinates are pixel centres
    c = CENTRE

    # Bezel: a dark brushed ring, lit from the upper left, stepping down at its
    # inner edge into the face.
    metal = cairo.LinearGradient(c - 30, c - 30, c + 30, c + 30)
    metal.add_color_stop_rgb(0.0, *rgb(118, 118, 124))
    metal.add_color_stop_rgb(0.5, *rgb(74, 75, 80))
    metal.add_color_stop_rgb(1.0, *rgb(44, 44, 48))
    ctx.arc(c, c, 30.6, 0, 2 * math.pi)
    ctx.set_source(metal)
    ctx.fill()
    ctx.arc(c, c, 29.4, 0, 2 * math.pi)
    ctx.set_source_rgba(0.08, 0.08, 0.09, 0.55)
    ctx.set_line_width(1.0)
    ctx.stroke()
    sheen = cairo.LinearGradient(c - 20, c - 20, c + 20, c + 20)
    sheen.add_color_stop_rgba(0.0, 1, 1, 1, 0.30)
    sheen.add_color_stop_rgba(0.5, 1, 1, 1, 0.0)
    sheen.add_color_stop_rgba(1.0, 1, 1, 1, 0.10)
    ctx.arc(c, c, 27.6, 0, 2 * math.pi)
    ctx.set_source(sheen)
    ctx.set_line_width(1.0)
    ctx.stroke()
    ctx.arc(c, c, 26.2, 0, 2 * math.pi)
    ctx.set_source_rgb(*rgb(24, 26, 30))
    ctx.fill()

    # Face: three bands of slate blue, lightest at the top.
    ctx.save()
    ctx.arc(c, c, 25.4, 0, 2 * math.pi)
    ctx.clip()
    for colour, top, bottom in ((FACE_LIGHT, -1, 21.5), (FACE_MID, 21.5, 38.5), (FACE_DARK, 38.5, 61)):
        ctx.rectangle(-1, top, DIAL + 2, bottom - top)
        ctx.set_source_rgb(*rgb(*colour))
        ctx.fill()
    ctx.restore()

    for sx, sy in CORNER_SCREWS:
        ctx.arc(sx + 0.5, sy + 0.5, CORNER_SCREW_R, 0, 2 * math.pi)
        ctx.set_source_rgb(*rgb(20, 20, 22))
        ctx.fill()
    for (sx, sy), slot in zip(CORNER_SCREWS, (0.6, -0.4, 1.9, 0.2)):
        screw_head(ctx, sx, sy, CORNER_SCREW_R - 0.2, slot)

    image = keyed(
        cv,
        inside=lambda x, y: (x - c) ** 2 + (y - c) ** 2 <= VISIBLE_R2,
        may_draw=_near_corner_screw,
        edge=(30, 30, 33),
    )

    # The scale ring, clockwise from 0 at the lower left to 100 at the lower
    # right.  Its coverage is boosted so that the ring keeps a full-colour core
    # at every angle while its edges stay smooth.
    ring = cairo.ImageSurface(cairo.FORMAT_A8, DIAL, DIAL)
    rctx = cairo.Context(ring)
    rctx.translate(0.5, 0.5)
    rctx.arc(c, c, SCALE_R, _angle(CALIBRATION[0]), _angle(CALIBRATION[100]) + 2 * math.pi)
    rctx.set_line_width(1.0)
    rctx.stroke()
    ring.flush()
    data, stride = ring.get_data(), ring.get_stride()
    for x, y in image.coords():
        cover = data[y * stride + x] / 255
        if cover:
            image.set(x, y, clamp_colour(mix(image.get(x, y), SCALE, min(1.0, cover / 0.55))))

    # Graduations, pixel for pixel so the calibration points are exact: each
    # is three pixels long, from the ring towards the centre.
    for reading, angle in mark_angles().items():
        if reading in CALIBRATION:
            px, py = CALIBRATION[reading]
            r0 = math.hypot(px - c, py - c)
        else:
            r0 = SCALE_R
        for step in range(3):
            r = r0 - step
            image.set(
                math.floor(c + r * math.cos(angle) + 0.5),
                math.floor(c + r * math.sin(angle) + 0.5),
                SCALE,
            )
    for reading, (fx, fy) in FIGURES.items():
        pixfont.draw_centred(image, str(reading), fx, fy, SCALE)
    pixfont.draw_centred(image, "OIL", c, 21, SCALE)
    pixfont.draw_centred(image, "TEMP", c, 39, SCALE)
    return image


def needle() -> Image:
    return Image(22, 1, NEEDLE)
