#!/usr/bin/python3
"""The background pattern's coverage mask, computed again with numpy.

ambient_oracle.py STYLE WIDTH HEIGHT SCALE TIME_MS [STYLE WIDTH ...]

For each group of five arguments prints one line: the mask's device width
and height, then its bytes in hex, row by row. The field, the strokes and
the marching squares follow the pattern's own description in float64, so
the program under test may differ by one coverage step.
"""

import math
import sys

import numpy as np

WAVES = [(160, 900, 0.3, 1.0), (120, 620, 2.1, 0.8), (90, 410, 4.0, 0.6), (60, 280, 1.2, 0.4)]


def field(cols, rows, d, strength, t, spring, height):
    xs, ys = np.meshgrid(np.arange(cols) * d, np.arange(rows) * d)
    f = np.zeros((rows, cols))
    for period, wavelength, direction, amplitude in WAVES:
        phase = math.fmod(2 * math.pi * t / (period * 60000), 2 * math.pi)
        if phase < 0:
            phase += 2 * math.pi
        kx = 2 * math.pi * math.cos(direction) / wavelength
        ky = 2 * math.pi * math.sin(direction) / wavelength
        f += amplitude * strength / 2.8 * np.sin(kx * xs + ky * ys + phase)
    if spring:
        f += np.hypot(xs + 0.1 * height, ys - 1.1 * height) / 56
    return f.astype(np.float32)


def stroke(mask, x1, y1, x2, y2, r):
    big_r = r + 0.5
    h, w = mask.shape
    c0, c1 = max(0, math.floor(min(x1, x2) - big_r)), min(w, math.ceil(max(x1, x2) + big_r))
    r0, r1 = max(0, math.floor(min(y1, y2) - big_r)), min(h, math.ceil(max(y1, y2) + big_r))
    if c0 >= c1 or r0 >= r1:
        return
    px, py = np.meshgrid(np.arange(c0, c1) + 0.5, np.arange(r0, r1) + 0.5)
    dx, dy = x2 - x1, y2 - y1
    length2 = max(dx * dx + dy * dy, 1e-6)
    t = np.clip(((px - x1) * dx + (py - y1) * dy) / length2, 0, 1)
    dist = np.hypot(px - (x1 + t * dx), py - (y1 + t * dy))
    cover = np.where(dist < big_r, np.clip(np.floor(np.minimum(big_r - dist, 1) * 255 + 0.5), 0, 255), 0)
    mask[r0:r1, c0:c1] = np.maximum(mask[r0:r1, c0:c1], cover.astype(np.uint8))


SEGMENTS = [[], [(3, 2)], [(2, 1)], [(3, 1)], [(0, 1)], [(0, 1), (2, 3)], [(0, 2)], [(0, 3)],
            [(0, 3)], [(0, 2)], [(0, 3), (1, 2)], [(0, 1)], [(3, 1)], [(1, 2)], [(2, 3)], []]


def contours(mask, width, height, scale, t, strength, spring, step):
    cx, cy = math.ceil(width / 6), math.ceil(height / 6)
    f = field(cx + 1, cy + 1, 6, strength, t, spring, height)
    finite = f[~np.isnan(f)]
    if finite.size == 0:
        return
    lo, hi = float(finite.min()), float(finite.max())
    level = np.float32(math.ceil(np.float32(lo) / np.float32(step)) * np.float32(step))
    while level < hi:
        lv = float(level)
        for r in range(cy):
            for c in range(cx):
                tl, tr, br, bl = (float(v) for v in (f[r, c], f[r, c + 1], f[r + 1, c + 1], f[r + 1, c]))
                case = 8 * (lv < tl) + 4 * (lv < tr) + 2 * (lv < br) + (lv < bl)
                x0, y0 = c * 6, r * 6

                def point(edge):
                    if edge == 0:
                        return x0 + 6 * (lv - tl) / (tr - tl), y0
                    if edge == 1:
                        return x0 + 6, y0 + 6 * (lv - tr) / (br - tr)
                    if edge == 2:
                        return x0 + 6 * (lv - bl) / (br - bl), y0 + 6
                    return x0, y0 + 6 * (lv - tl) / (bl - tl)

                for a, b in SEGMENTS[case]:
                    (ax, ay), (bx, by) = point(a), point(b)
                    stroke(mask, ax * scale, ay * scale, bx * scale, by * scale, 0.5 * scale)
        level = np.float32(level + np.float32(step))


def render(style, width, height, scale, t):
    mask = np.zeros((max(0, round(height * scale)), max(0, round(width * scale))), dtype=np.uint8)
    if style == "hatching":
        cols, rows = math.ceil(width / 12) + 1, math.ceil(height / 12) + 1
        f = field(cols, rows, 12, 1, t, False, height).astype(np.float64)
        for i in range(rows):
            for j in range(cols):
                gx = (f[i, min(j + 1, cols - 1)] - f[i, max(j - 1, 0)]) / 24
                gy = (f[min(i + 1, rows - 1), j] - f[max(i - 1, 0), j]) / 24
                g = math.hypot(gx, gy)
                if g < 1e-6:
                    continue
                h = min(g / 0.008, 1) * 5 + 0.5
                x, y = j * 12, i * 12
                ux, uy = gy * h / g, gx * h / g
                stroke(mask, (x + ux) * scale, (y - uy) * scale, (x - ux) * scale, (y + uy) * scale, 0.5 * scale)
    elif style == "halftone":
        cols, rows = math.ceil(width / 14) + 1, math.ceil(height / 14) + 1
        f = field(cols, rows, 14, 1, t, False, height)
        for i in range(rows):
            for j in range(cols):
                x, y = j * 14 * scale, i * 14 * scale
                stroke(mask, x, y, x, y, ((float(f[i, j]) * 0.5 + 0.5) * 2.2 + 0.4) * scale)
    elif style == "contours":
        contours(mask, width, height, scale, t, 1, False, 0.2)
    elif style == "spring":
        contours(mask, width, height, scale, t, 0.5, True, 1.0)
    return mask


args = sys.argv[1:]
for k in range(0, len(args), 5):
    style, width, height, scale, t = args[k], int(args[k + 1]), int(args[k + 2]), float(args[k + 3]), float(args[k + 4])
    m = render(style, width, height, scale, t)
    print(m.shape[1], m.shape[0], m.tobytes().hex())
