#!/usr/bin/env python3
"""Draws the program's icons (standard library only) and writes them into icons/:
the application icon in several sizes (PNG, ICO, ICNS), the tray's idle icon and
the four frames of its busy animation, the desktop's icon theme sizes
(icons/hicolor/), and the panel's wordmark dist/brand-logo.png. Run from the repository root; the output is committed, so
the build never runs this."""
import math
import os
import struct
import zlib

OUT = "icons"


def png_bytes(size, pixels, height=None):
    """RGBA PNG of `size` x `height` pixels (square when no height is given)."""
    height = size if height is None else height
    raw = b"".join(b"\x00" + bytes(pixels[y * size * 4:(y + 1) * size * 4]) for y in range(height))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def round_box(px, py, cx, cy, half, r):
    qx, qy = abs(px - cx) - half + r, abs(py - cy) - half + r
    return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r


def mic(px, py):
    """Signed distance (unit square) of a microphone glyph."""
    body = seg_dist(px, py, 0.5, 0.28, 0.5, 0.46) - 0.11
    # U-shaped holder: the lower half of a ring around the body, with short upright ends.
    cx, cy, r, w = 0.5, 0.46, 0.19, 0.035
    if py >= cy:
        holder = abs(math.hypot(px - cx, py - cy) - r) - w
    else:
        holder = min(seg_dist(px, py, cx - r, cy - 0.06, cx - r, cy), seg_dist(px, py, cx + r, cy - 0.06, cx + r, cy)) - w
    stem = seg_dist(px, py, 0.5, cy + r, 0.5, 0.77) - w
    base = seg_dist(px, py, 0.40, 0.77, 0.60, 0.77) - w
    return min(body, holder, stem, base)


def render(size, layers):
    """layers: list of (sdf(px, py) in unit coords, (r, g, b, a)), painted in order."""
    pix = [0] * (size * size * 4)
    for y in range(size):
        for x in range(size):
            u, v = (x + 0.5) / size, (y + 0.5) / size
            r = g = b = a = 0.0
            for sdf, (cr, cg, cb, ca) in layers:
                cov = max(0.0, min(1.0, 0.5 - sdf(u, v) * size)) * ca
                if cov <= 0:
                    continue
                na = cov + a * (1 - cov)
                r = (cr * cov + r * a * (1 - cov)) / na
                g = (cg * cov + g * a * (1 - cov)) / na
                b = (cb * cov + b * a * (1 - cov)) / na
                a = na
            i = (y * size + x) * 4
            pix[i:i + 4] = [round(r), round(g), round(b), round(a * 255)]
    return pix


WHITE = (255, 255, 255, 1.0)
INDIGO = (79, 70, 229, 1.0)


def app_icon(size):
    return render(size, [(lambda u, v: round_box(u, v, 0.5, 0.5, 0.46, 0.2), INDIGO), (mic, WHITE)])


GREEN = (0x34, 0xC7, 0x59, 1.0)
RED_DOT = (0xFF, 0x3B, 0x30)


def disc(radius):
    return lambda u, v: math.hypot(u - 0.5, v - 0.5) - radius


def tray_idle():
    # An opaque green disc about 24 px across.
    return render(32, [(disc(12 / 32), GREEN)])


def tray_frame(name):
    """Frames of the busy pulse: A an opaque red disc about 18 px across; B the
    disc at alpha 200 inside a faint ring about 28 px across; C the disc at
    alpha 140 inside a fainter halo that reaches the edges."""
    dot = disc(9 / 32)
    if name == "A":
        return render(32, [(dot, RED_DOT + (1.0,))])
    if name == "B":
        ring = lambda u, v: abs(math.hypot(u - 0.5, v - 0.5) - 13 / 32) - 1 / 32
        return render(32, [(ring, RED_DOT + (65 / 255,)), (dot, RED_DOT + (200 / 255,))])
    halo = lambda u, v: max(disc(0.5)(u, v), -dot(u, v))  # around the disc, up to the edges
    return render(32, [(halo, RED_DOT + (30 / 255,)), (dot, RED_DOT + (140 / 255,))])


# The wordmark "MIVO · Talvo": the app icon, then stroked letters. Glyphs are
# drawn in em units (cap height 1, y down from the cap line) as line segments
# and rings; the advance is each glyph's width before the gap.
LOGO_W, LOGO_H = 983, 281
INK = (0x1A, 0x1A, 0x1A, 1.0)
PURPLE = (0x5B, 0x51, 0x91, 1.0)
GLYPHS = {
    "M": (0.86, [("seg", 0, 1, 0, 0), ("seg", 0, 0, 0.43, 0.62), ("seg", 0.43, 0.62, 0.86, 0), ("seg", 0.86, 0, 0.86, 1)]),
    "I": (0.0, [("seg", 0, 0, 0, 1)]),
    "V": (0.78, [("seg", 0, 0, 0.39, 1), ("seg", 0.39, 1, 0.78, 0)]),
    "O": (0.92, [("ring", 0.46, 0.5, 0.46, 0.5)]),
    ".": (0.0, [("dot", 0, 0.55, 0.09)]),
    "T": (0.76, [("seg", 0, 0, 0.76, 0), ("seg", 0.38, 0, 0.38, 1)]),
    "a": (0.62, [("ring", 0.29, 0.71, 0.29, 0.29), ("seg", 0.62, 0.42, 0.62, 1)]),
    "l": (0.0, [("seg", 0, -0.05, 0, 1)]),
    "v": (0.6, [("seg", 0, 0.42, 0.3, 1), ("seg", 0.3, 1, 0.6, 0.42)]),
    "o": (0.6, [("ring", 0.3, 0.71, 0.3, 0.29)]),
}
LOGO_TEXT = [("M", INK), ("I", INK), ("V", INK), ("O", INK), (".", PURPLE),
             ("T", PURPLE), ("a", PURPLE), ("l", PURPLE), ("v", PURPLE), ("o", PURPLE)]


def ellipse_ring(px, py, cx, cy, rx, ry):
    """Approximate distance to an ellipse's outline (exact for a circle)."""
    dx, dy = (px - cx) / rx, (py - cy) / ry
    k = math.hypot(dx, dy)
    if k == 0:
        return min(rx, ry)
    grad = math.hypot(dx / rx, dy / ry)
    return abs(k - 1) * k / grad if grad else abs(k - 1) * min(rx, ry)


def brand_logo():
    pix = [0] * (LOGO_W * LOGO_H * 4)
    margin = 20
    icon = LOGO_H - 2 * margin

    def paint(x, y, color, cov):
        if cov <= 0:
            return
        i = (y * LOGO_W + x) * 4
        a = pix[i + 3] / 255
        na = cov + a * (1 - cov)
        for k in range(3):
            pix[i + k] = round((color[k] * cov + pix[i + k] * a * (1 - cov)) / na)
        pix[i + 3] = round(na * 255)

    # The app icon on the left, as drawn for the icon files.
    square = app_icon(icon)
    for y in range(icon):
        for x in range(icon):
            j = (y * icon + x) * 4
            if square[j + 3]:
                paint(margin + x, margin + y, square[j:j + 3], square[j + 3] / 255)

    # Letters: cap height and stroke scaled to fill the space after the icon.
    gap, stroke = 0.24, 0.17
    width_em = sum(GLYPHS[c][0] for c, _ in LOGO_TEXT) + gap * (len(LOGO_TEXT) - 1) + 2 * stroke
    left = margin + icon + 36
    em = min((LOGO_W - margin - left) / width_em, 0.5 * LOGO_H)
    half = stroke * em / 2 + 0.5 * stroke * em
    top = (LOGO_H - em) / 2
    x0 = left + stroke * em
    for ch, color in LOGO_TEXT:
        adv, parts = GLYPHS[ch]
        for part in parts:
            if part[0] == "seg":
                _, ax, ay, bx, by = part
                ax, ay, bx, by = x0 + ax * em, top + ay * em, x0 + bx * em, top + by * em
                sdf = lambda px, py, a=(ax, ay, bx, by): seg_dist(px, py, *a) - stroke * em / 2
                box = (min(ax, bx), min(ay, by), max(ax, bx), max(ay, by))
            elif part[0] == "ring":
                _, cx, cy, rx, ry = part
                cx, cy, rx, ry = x0 + cx * em, top + cy * em, rx * em - stroke * em / 2, ry * em - stroke * em / 2
                sdf = lambda px, py, e=(cx, cy, rx, ry): ellipse_ring(px, py, *e) - stroke * em / 2
                box = (cx - rx, cy - ry, cx + rx, cy + ry)
            else:
                _, cx, cy, r = part
                cx, cy, r = x0 + cx * em, top + cy * em, r * em
                sdf = lambda px, py, c=(cx, cy, r): math.hypot(px - c[0], py - c[1]) - c[2]
                box = (cx, cy, cx, cy)
            pad = half + 2
            for y in range(max(0, int(box[1] - pad)), min(LOGO_H, int(box[3] + pad) + 1)):
                for x in range(max(0, int(box[0] - pad)), min(LOGO_W, int(box[2] + pad) + 1)):
                    paint(x, y, color, max(0.0, min(1.0, 0.5 - sdf(x + 0.5, y + 0.5))))
        x0 += (adv + gap) * em
    return pix


def ico(images):
    """ICO with PNG-compressed images, in the given order."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, png in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return head + entries + data


def icns(images):
    kinds = {32: b"ic11", 64: b"ic12", 128: b"ic07", 256: b"ic08"}
    body = b"".join(kinds[s] + struct.pack(">I", len(p) + 8) + p for s, p in images if s in kinds)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    sizes = [32, 16, 24, 48, 64, 128, 256]  # the 32 x 32 image comes first in the ICO
    pngs = {s: png_bytes(s, app_icon(s)) for s in sizes}
    write("32x32.png", pngs[32])
    write("128x128.png", pngs[128])
    write("icon.png", pngs[256])
    write("icon.ico", ico([(s, pngs[s]) for s in [32, 16, 24, 48, 64, 256]]))
    write("icon.icns", icns([(s, pngs[s]) for s in [32, 64, 128, 256]]))
    # The icon theme's usual sizes the installed launcher uses (32, 128 and 256
    # are the files above).
    os.makedirs(os.path.join(OUT, "hicolor"), exist_ok=True)
    for s in [16, 24, 48, 64]:
        write(os.path.join("hicolor", "%dx%d.png" % (s, s)), pngs[s])
    write("tray-idle.png", png_bytes(32, tray_idle()))
    # The animation plays A, B, C, B.
    for i, name in enumerate("ABCB"):
        write("tray-busy-%d.png" % (i + 1), png_bytes(32, tray_frame(name)))
    os.makedirs("dist", exist_ok=True)
    with open(os.path.join("dist", "brand-logo.png"), "wb") as f:
        f.write(png_bytes(LOGO_W, brand_logo(), LOGO_H))


if __name__ == "__main__":
    main()
