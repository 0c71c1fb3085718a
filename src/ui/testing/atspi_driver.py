#!/usr/bin/python3
"""Runs a program and operates its window as a user with assistive technology would.

atspi_driver.py WINDOW_TITLE -- PROGRAM [ARGS...]

Starts PROGRAM, waits for its window on the AT-SPI desktop, prints "ready",
then reads one JSON command a line from stdin and answers each with one JSON
line on stdout:
  {"op": "wait", "name": TEXT, "gone": false, "seconds": 30}
      until an element whose name holds TEXT (or each text of a list) is
      shown (or, with gone, none is); with "exact": true, whose name is TEXT;
      with "role": ROLE, only elements of that role (as AT-SPI names it, "dialog")
  {"op": "click", "name": TEXT}        the first such element's centre, with xdotool
  {"op": "wheel", "name": TEXT, "button": 4 or 5, "times": N}
                                       the wheel turned over its centre
  {"op": "where", "name": TEXT}        the first such element's extents: x, y, width, height
  {"op": "names"}                      every element as [role, name]
  {"op": "boxes", "within": TEXT}      every showing element (under the first one named
                                       TEXT, when given) as [role, name, x, y, width, height];
                                       "within_role" and "within_exact" narrow that one as
                                       "role" and "exact" do above
  {"op": "text", "name": TEXT}         the text the first such element holds (a text input's own)
  {"op": "pid"}                        the program's process id
Answers are {"ok": true, ...} or {"ok": false, "error": ..., "names": [...]}.
Stdin's end stops the program. Meant to run under dbus-run-session with
DISPLAY naming an X server of its own.
"""

import json
import subprocess
import sys

import pyatspi

from atspi_probe import find_window, wait_for


def walk(accessible):
    yield accessible
    for child in accessible:
        if child is not None:
            yield from walk(child)


def names(window):
    out = []
    for a in walk(window):
        try:
            out.append([a.getRoleName(), a.name])
        except Exception:  # an element removed while the tree is read
            pass
    return out


def boxes(root):
    out = []
    for a in walk(root):
        try:
            if not a.getState().contains(pyatspi.STATE_SHOWING):
                continue
            e = a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            out.append([a.getRoleName(), a.name, e.x, e.y, e.width, e.height])
        except Exception:  # an element removed while the tree is read
            pass
    return out


def matching(window, text, exact=False, role=None):
    parts = text if isinstance(text, list) else [text]
    found = []
    for a in walk(window):
        try:
            if role is not None and a.getRoleName() != role:
                continue
            if (a.name == text) if exact else all(part in a.name for part in parts):
                found.append(a)
        except Exception:
            pass
    return found


def centre(accessible):
    e = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x + e.width // 2, e.y + e.height // 2


def main(argv):
    split = argv.index("--")
    title, program = argv[1], argv[split + 1:]
    child = subprocess.Popen(program, stdin=subprocess.DEVNULL)
    try:
        window = wait_for(lambda: find_window(title), 60)
        if window is None:
            print(json.dumps({"ok": False, "error": "no window named %r" % title}), flush=True)
            return 1
        print("ready", flush=True)
        for line in sys.stdin:
            command = json.loads(line)
            op = command["op"]
            answer = {"ok": True}
            if op in ("wait", "click", "wheel", "where", "text"):
                text = command["name"]
                gone = command.get("gone", False)
                exact = command.get("exact", False)
                role = command.get("role")
                seconds = command.get("seconds", 30)
                if gone:
                    done = wait_for(lambda: True if not matching(window, text, exact, role) else None, seconds)
                else:
                    done = wait_for(lambda: matching(window, text, exact, role) or None, seconds)
                if done is None:
                    answer = {"ok": False, "error": "%r %s" % (text, "stayed" if gone else "never came"),
                              "names": names(window)}
                elif op == "click":
                    x, y = centre(done[0])
                    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)
                elif op == "text":
                    text_of = done[0].queryText()
                    answer.update(text=text_of.getText(0, text_of.characterCount))
                elif op == "where":
                    e = done[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    answer.update(x=e.x, y=e.y, width=e.width, height=e.height)
                elif op == "wheel":
                    x, y = centre(done[0])
                    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "--repeat",
                                    str(command.get("times", 1)), "--delay", "30", str(command["button"])],
                                   check=True)
            elif op == "names":
                answer["names"] = names(window)
            elif op == "boxes":
                within = command.get("within")
                roots = (matching(window, within, command.get("within_exact", False), command.get("within_role"))
                         if within else [window])
                if not roots:
                    answer = {"ok": False, "error": "%r never came" % within, "names": names(window)}
                else:
                    answer["boxes"] = boxes(roots[0])
            elif op == "pid":
                answer["pid"] = child.pid
            else:
                answer = {"ok": False, "error": "unknown op %r" % op}
            print(json.dumps(answer), flush=True)
        return 0
    finally:
        child.terminate()
        child.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
