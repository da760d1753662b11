"""Draws the launcher's icon, launcher/assets/VOLMAR.ico, from code.

The icon is a gold "V" on a rounded, dark blue square, in the sizes that Windows
asks for on the desktop, in the Start menu and in Explorer: 16, 24, 32 and 48
pixels as 32-bit bitmaps and 256 pixels as PNG. Drawing is plain arithmetic
over pixel centres with a one-pixel soft edge, so the same script gives the same
bytes on every machine; the committed icon is its output and a test keeps the
two in step.

Usage: make_icon.py OUTPUT.ico
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
PNG_FROM = 256  # images of this size and up are stored as PNG, as Windows Vista and later expect

TOP_COLOUR = (0x23, 0x35, 0x6b)
BOTTOM_COLOUR = (0x14, 0x1c, 0x3a)
MARK_COLOUR = (0xf2, 0xc1, 0x4e)

# The "V" as two strokes in unit coordinates (y grows downwards).
STROKES = (((0.27, 0.27), (0.50, 0.74)), ((0.73, 0.27), (0.50, 0.74)))
STROKE_HALF_WIDTH = 0.075
CORNER_RADIUS = 0.20
MARGIN = 0.03


def _segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def _rounded_square_distance(px, py):
    """Signed distance to the rounded square (negative inside)."""
    half = 0.5 - MARGIN
    qx = abs(px - 0.5) - (half - CORNER_RADIUS)
    qy = abs(py - 0.5) - (half - CORNER_RADIUS)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - CORNER_RADIUS


def _coverage(distance, pixel):
    """Share of a pixel covered by a shape at signed distance `distance` (in units)."""
    return max(0.0, min(1.0, 0.5 - distance / pixel))


def render(size):
    """RGBA rows, top row first, as a list of bytearrays."""
    pixel = 1.0 / size
    rows = []
    for y in range(size):
        row = bytearray()
        py = (y + 0.5) * pixel
        shade = py
        background = [round(TOP_COLOUR[i] + (BOTTOM_COLOUR[i] - TOP_COLOUR[i]) * shade) for i in range(3)]
        for x in range(size):
            px = (x + 0.5) * pixel
            body = _coverage(_rounded_square_distance(px, py), pixel)
            stroke = min(_segment_distance(px, py, a, b) for a, b in STROKES) - STROKE_HALF_WIDTH
            mark = _coverage(stroke, pixel)
            colour = [round(background[i] + (MARK_COLOUR[i] - background[i]) * mark) for i in range(3)]
            row += bytes(colour) + bytes([round(255 * body)])
        rows.append(row)
    return rows


def _bitmap(size, rows):
    """A 32-bit DIB as an icon image: header, BGRA rows bottom-up, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def _png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def icon_bytes():
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, _png(size, rows) if size >= PNG_FROM else _bitmap(size, rows)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        dimension = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(data for _, data in images)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_icon.py OUTPUT.ico\n")
        return 2
    with open(argv[1], "wb") as output:
        output.write(icon_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
