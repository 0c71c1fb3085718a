#!/usr/bin/env python3
"""Writes the built-in agent-cursor theme "quv.default" as JSON (stdout).

The arrow is the resting cursor; every other action repeats it and adds an
emblem drawn by six commands: four faint accent strokes for its glow, then
a white stroke and an accent stroke. The build packs the output with
quv-theme-encode.
"""

import json
import math
import sys

ACCENT = [94, 192, 232, 255]
WHITE = [255, 255, 255, 255]
ROUND = {"cap": 2, "join": 2}
CENTRE = (96.0, 100.0)

ARROW = {
    "path": {
        "vertices": [[55, 30], [39.96, 36.23], [40.2, 96.98], [52.07, 102.36], [67.37, 86.65], [78.91, 81.27],
                     [93.52, 79.14], [97.02, 66.58]],
        "in": [[0, 0], [1.8, -7.86], [0, 0], [-6.15, 5.21], [0, 0], [-4.44, 0.51], [0, 0], [5.55, 5.21]],
        "out": [[-5.89, -4.27], [0, 0], [0.08, 8.54], [0, 0], [3.25, -3.07], [0, 0], [7.95, -1.36], [0, 0]],
        "closed": True,
    }
}
GLOW_WIDTHS = [44, 36, 29, 23, 18, 14, 10, 7]
GLOW_OPACITIES = [0.02, 0.024, 0.03, 0.038, 0.048, 0.06, 0.075, 0.095]
EMBLEM_OPACITIES = [0.024, 0.031, 0.04, 0.052]
THIN_WIDTHS = [17, 13, 10, 7, 5.5, 3]
WIDE_WIDTHS = [16.5, 12.5, 9.5, 6.5, 5, 2.5]


def stroke(colour, width):
    return dict({"colour": colour, "width": width}, **ROUND)


def arrow(scale=1.0):
    transform = {"anchor": [64, 64], "position": [64, 64], "scale": [scale, scale], "rotation": 0}
    commands = [dict(transform, shapes=[ARROW], opacity=o, stroke=stroke(ACCENT, w))
                for w, o in zip(GLOW_WIDTHS, GLOW_OPACITIES)]
    commands.append(dict(transform, shapes=[ARROW], opacity=1, fill=ACCENT))
    commands.append(dict(transform, shapes=[ARROW], opacity=1, stroke=stroke(WHITE, 5)))
    return commands


def line(*points, closed=False):
    vertices = [[CENTRE[0] + x, CENTRE[1] + y] for x, y in points]
    zero = [[0, 0] for _ in vertices]
    return {"path": {"vertices": vertices, "in": zero, "out": [list(z) for z in zero], "closed": closed}}


def curve(points, tangents_in, tangents_out, closed=True):
    return {"path": {"vertices": [[CENTRE[0] + x, CENTRE[1] + y] for x, y in points], "in": tangents_in,
                     "out": tangents_out, "closed": closed}}


def ellipse(w, h, dx=0, dy=0):
    return {"ellipse": {"center": [CENTRE[0] + dx, CENTRE[1] + dy], "size": [w, h]}}


def rectangle(dx, dy, w, h, r):
    return {"rectangle": {"center": [CENTRE[0] + dx, CENTRE[1] + dy], "size": [w, h], "radius": r}}


def ray(angle, r0, r1):
    a = math.radians(angle)
    return line((r0 * math.cos(a), r0 * math.sin(a)), (r1 * math.cos(a), r1 * math.sin(a)))


EMBLEMS = {
    "observe": (THIN_WIDTHS, [
        curve([(-10, 0), (10, 0)], [[5, 7], [-5, -7]], [[5, -7], [-5, 7]]),
        curve([(0, -3), (3, 0), (0, 3), (-3, 0)], [[-1.66, 0], [0, -1.66], [1.66, 0], [0, 1.66]],
              [[1.66, 0], [0, 1.66], [-1.66, 0], [0, -1.66]]),
    ]),
    "click": (THIN_WIDTHS, [ray(210, 3, 9), ray(270, 3, 9), ray(330, 3, 9)]),
    "drag": (THIN_WIDTHS, [line((-8, 8), (6, -6)), line((0, -7), (7, -7), (7, 0))]),
    "scroll": (THIN_WIDTHS, [line((-6, -2), (0, -8), (6, -2)), line((-6, 2), (0, 8), (6, 2))]),
    "text": (THIN_WIDTHS, [line((-4, -9), (4, -9)), line((0, -9), (0, 9)), line((-4, 9), (4, 9))]),
    "key": (WIDE_WIDTHS, [rectangle(0, 0, 20, 16, 3.5), line((-5, -3), (5, -3)), line((-5, 0), (5, 0)),
                          line((-3, 3), (3, 3))]),
    "navigate": (THIN_WIDTHS, [line((0, -9), (5, 6), (0, 3), (-5, 6), closed=True), line((0, 3), (0, 9))]),
    "app": (WIDE_WIDTHS, [rectangle(-5, -5, 7, 7, 1.8), rectangle(5, -5, 7, 7, 1.8), rectangle(-5, 5, 7, 7, 1.8),
                          rectangle(5, 5, 7, 7, 1.8)]),
    "transfer": (THIN_WIDTHS, [line((-9, -4), (8, -4), (4, -8)), line((9, 4), (-8, 4), (-4, 8))]),
    "record": (THIN_WIDTHS, [ellipse(18, 18)]),
    "system": (WIDE_WIDTHS, [ellipse(14, 14), ellipse(5, 5)] + [ray(a, 7, 10.5) for a in range(0, 360, 45)]),
}


def motion(name, phase):
    """Offset, scale and rotation of the emblem at this point of the loop."""
    s = math.sin(2 * math.pi * phase)
    dx = dy = rotation = 0.0
    scale = 1.0
    if name == "observe":
        blink = max(0.0, math.sin(2 * math.pi * (phase - 0.6) * 4)) if 0.6 <= phase < 0.85 else 0.0
        return dx, dy, (1.0, 1.0 - 0.7 * blink), rotation
    if name in ("drag",):
        dx = dy = 3 * s
    elif name == "scroll":
        dy = 3 * s
    elif name == "key":
        dy = 1.5 * max(0.0, s)
    elif name == "navigate":
        rotation = 10 * s
    elif name in ("app", "text", "click"):
        scale = 1 + 0.06 * s
    elif name == "transfer":
        dx = 2.5 * s
    elif name == "system":
        rotation = 360 * phase
    return dx, dy, (scale, scale), rotation


def frame(name, index, count, still):
    phase = ((index - still) % count) / count
    glow = 1 + 0.35 * math.sin(2 * math.pi * phase)
    arrow_scale = 0.98 + 0.05 * math.cos(2 * math.pi * phase) if name == "click" else 1.0
    commands = arrow(arrow_scale)
    widths, shapes = EMBLEMS[name]
    dx, dy, scale, rotation = motion(name, phase)
    transform = {"anchor": list(CENTRE), "position": [CENTRE[0] + dx, CENTRE[1] + dy], "scale": list(scale),
                 "rotation": rotation}
    for width, opacity in zip(widths[:4], EMBLEM_OPACITIES):
        commands.append(dict(transform, shapes=shapes, opacity=round(opacity * glow, 4), stroke=stroke(ACCENT, width)))
    commands.append(dict(transform, shapes=shapes, opacity=1, stroke=stroke(WHITE, widths[4])))
    commands.append(dict(transform, shapes=shapes, opacity=1, stroke=stroke(ACCENT, widths[5])))
    if name == "record":
        dot = dict(transform, scale=[1 + 0.12 * math.sin(2 * math.pi * phase)] * 2)
        commands.append(dict(dot, shapes=[ellipse(9, 9)], opacity=1, fill=ACCENT))
        commands.append(dict(dot, shapes=[ellipse(9, 9)], opacity=1, stroke=stroke(WHITE, 3)))
    return commands


def theme():
    animations = {"idle": {"still_frame": 0, "frames": [arrow()]}}
    for name in EMBLEMS:
        count = 20 if name == "click" else 48
        animations[name] = {"still_frame": 8, "frames": [frame(name, i, count, 8) for i in range(count)]}
    return {"id": "quv.default", "name": "Quv Default", "version": "2.0.0", "author": "Quv", "license": "MIT",
            "profile": "quv-driver-actions-v2", "hotspot": [55, 30], "animations": animations}


if __name__ == "__main__":
    json.dump(theme(), sys.stdout, separators=(",", ":"))
