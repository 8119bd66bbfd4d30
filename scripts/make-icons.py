#!/usr/bin/env python3
"""Draws the program's icons (standard library only) and writes them into icons/:
the application icon in several sizes (PNG, ICO, ICNS), the tray's idle icon and
the four frames of its busy animation (and a stand-in dist/brand-logo.png when
there is none). Run from the repository root; the output
is committed, so the build never runs this."""
import math
import os
import struct
import zlib

OUT = "icons"


def png_bytes(size, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * size * 4:(y + 1) * size * 4]) for y in range(size))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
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
    write("tray-idle.png", png_bytes(32, tray_idle()))
    # The animation plays A, B, C, B.
    for i, name in enumerate("ABCB"):
        write("tray-busy-%d.png" % (i + 1), png_bytes(32, tray_frame(name)))
    # Stand-in for the panel's logo until the real artwork is in dist/.
    if not os.path.exists(os.path.join("dist", "brand-logo.png")):
        os.makedirs("dist", exist_ok=True)
        with open(os.path.join("dist", "brand-logo.png"), "wb") as f:
            f.write(pngs[128])


if __name__ == "__main__":
    main()
