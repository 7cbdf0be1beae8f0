"""A 3x5 pixel font for the tiny figures and captions on the small faces.

At five pixels tall an outline font only gives grey smudges, so these glyphs
are placed pixel for pixel.  "1", "I" and "M" have their own widths; all other
glyphs are three pixels wide, and glyphs are set one pixel apart.
"""

GLYPHS = {
    "0": [".#.", "#.#", "#.#", "#.#", ".#."],
    "1": ["#", "#", "#", "#", "#"],
    "2": ["##.", "..#", ".#.", "#..", "###"],
    "3": ["##.", "..#", ".#.", "..#", "##."],
    "4": ["#.#", "#.#", "###", "..#", "..#"],
    "5": ["###", "#..", "##.", "..#", "##."],
    "6": [".##", "#..", "##.", "#.#", ".#."],
    "7": ["###", "..#", ".#.", ".#.", ".#."],
    "8": [".#.", "#.#", ".#.", "#.#", ".#."],
    "9": [".#.", "#.#", ".##", "..#", "##."],
    "E": ["###", "#..", "##.", "#..", "###"],
    "F": ["###", "#..", "##.", "#..", "#.."],
    "I": ["###", ".#.", ".#.", ".#.", "###"],
    "L": ["#..", "#..", "#..", "#..", "###"],
    "M": ["#...#", "##.##", "#.#.#", "#...#", "#...#"],
    "O": [".#.", "#.#", "#.#", "#.#", ".#."],
    "P": ["##.", "#.#", "##.", "#..", "#.."],
    "T": ["###", ".#.", ".#.", ".#.", ".#."],
    "U": ["#.#", "#.#", "#.#", "#.#", "###"],
}
HEIGHT = 5


def width(text: str) -> int:
    return sum(len(GLYPHS[ch][0]) for ch in text) + len(text) - 1


def pixels(text: str, left: int, top: int):
    """Yields the (x, y) of every inked pixel of text with its top-left at (left, top)."""
    x = left
    for ch in text:
        glyph = GLYPHS[ch]
        for dy, row in enumerate(glyph):
            for dx, cell in enumerate(row):
                if cell == "#":
                    yield x + dx, top + dy
        x += len(glyph[0]) + 1


def draw(image, text: str, left: int, top: int, colour) -> None:
    for x, y in pixels(text, left, top):
        image.set(x, y, colour)


def draw_centred(image, text: str, cx: int, cy: int, colour) -> None:
    """Centres text on pixel (cx, cy); an even width leans one pixel to the left."""
    draw(image, text, cx - (width(text) - 1) // 2, cy - HEIGHT // 2, colour)
