#!/usr/bin/python3
"""The accessibility walk of one window read through pyatspi (libatspi).

Usage: atspi_walk.py PID TITLE LEFT,TOP,RIGHT,BOTTOM [MAX_DEPTH] [--repeat N]

Reads the frame of the process PID that is the window of that title and
place (its name equals the title, else it overlaps the place most) and walks it the way
the driver does: the same properties, the same control types and actions,
the same records (an element with a name, a value or an action) and
indexes. Prints the records as JSON, one object a line, in visiting order;
with --repeat it walks N times and prints the seconds the walks took.
"""

import json
import sys
import time

import pyatspi

TYPES = {
    "push button": "Button", "toggle button": "Button", "entry": "Edit", "password text": "Edit",
    "text": "Edit", "document web": "Document", "document frame": "Document", "page tab": "TabItem",
    "page tab list": "Tab", "frame": "Window", "dialog": "Window", "panel": "Pane", "filler": "Pane",
    "label": "Text", "link": "Hyperlink", "spin button": "Spinner", "check menu item": "MenuItem",
    "radio menu item": "MenuItem", "list box": "List",
}
TOGGLES = {"check box", "toggle button", "check menu item", "switch"}
RADIOS = {"radio button", "radio menu item"}
ORDER = ["invoke", "toggle", "select", "expand", "set_value", "range_value", "text", "scroll"]


def camel(role):
    return "".join(w[:1].upper() + w[1:] for w in role.replace("-", " ").replace("_", " ").split()) or "Unknown"


def read(acc):
    role = acc.getRoleName()
    states = acc.getState()
    interfaces = set(acc.get_interfaces())
    multi = states.contains(pyatspi.STATE_MULTI_LINE) and states.contains(pyatspi.STATE_EDITABLE)
    kind = "Document" if role in ("entry", "text") and multi else TYPES.get(role, camel(role))
    patterns = set()
    if role in TOGGLES or (states.contains(pyatspi.STATE_CHECKABLE) and role not in RADIOS):
        patterns.add("toggle")
    if role in RADIOS or states.contains(pyatspi.STATE_SELECTABLE):
        patterns.add("select")
    if states.contains(pyatspi.STATE_EXPANDABLE):
        patterns.add("expand")
    text = "Text" in interfaces
    editable = "EditableText" in interfaces or (text and states.contains(pyatspi.STATE_EDITABLE))
    if editable:
        patterns.add("set_value")
    if "Value" in interfaces:
        patterns.add("range_value")
    if text and (editable or kind == "Document"):
        patterns.add("text")
    if "Action" in interfaces:
        action = acc.queryAction()
        for i in range(action.nActions):
            name = action.getName(i).lower()
            if name in ("click", "press", "activate", "jump"):
                patterns.add("toggle" if role in TOGGLES else "select" if role in RADIOS else "invoke")
            elif name == "toggle":
                patterns.add("toggle")
            elif name == "expand or contract":
                patterns.add("expand")
    actions = ["set_value" if p == "range_value" else p for p in ORDER if p in patterns]
    if not actions and kind == "MenuItem":
        actions = ["invoke"]
    value = None
    if "set_value" in patterns and role != "password text":
        value = acc.queryText().getText(0, -1)
    rect = None
    if actions and "Component" in interfaces:
        x, y, w, h = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        # The toolkit's place for what is not on screen is no place.
        if x != -2**31 and y != -2**31:
            rect = [x, y, x + w, y + h]
    name = acc.name
    return {
        "type": kind,
        "name": name if name and name.strip() else None,
        "value": value if value and value.strip() else None,
        "help": acc.description if acc.description and acc.description.strip() else None,
        "actions": actions,
        "rect": rect if rect and rect[0] < rect[2] and rect[1] < rect[3] else None,
        "enabled": states.contains(pyatspi.STATE_ENABLED),
    }


def walk(acc, depth, max_depth, out, counter):
    if depth > max_depth:
        return
    r = read(acc)
    if r["name"] or r["value"] or r["actions"]:
        r["depth"] = depth
        r["index"] = None
        if r["actions"]:
            r["index"] = counter[0]
            counter[0] += 1
        else:
            r["rect"] = None
        out.append(r)
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, max_depth, out, counter)


def overlap(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    return w * h if w > 0 and h > 0 else 0


def frame_of(pid, title, place):
    best, score = None, -1
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.get_process_id() != pid:
            continue
        for frame in app:
            if frame is None:
                continue
            x, y, w, h = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            s = (1 << 50 if frame.name == title else 0) + overlap(place, [x, y, x + w, y + h])
            if s > score:
                best, score = frame, s
    if best is None:
        raise SystemExit("no frame in pid %d" % pid)
    return best


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 0
    if repeat:
        args = args[:-1] if args and args[-1] == str(repeat) else args
    pid, title = int(args[0]), args[1]
    place = [int(v) for v in args[2].split(",")]
    max_depth = int(args[3]) if len(args) > 3 else 25
    frame = frame_of(pid, title, place)
    if repeat:
        started = time.monotonic()
        for _ in range(repeat):
            walk(frame, 0, max_depth, [], [0])
        print(time.monotonic() - started)
        return
    records = []
    walk(frame, 0, max_depth, records, [0])
    for r in records:
        print(json.dumps(r, sort_keys=True))


if __name__ == "__main__":
    main()
