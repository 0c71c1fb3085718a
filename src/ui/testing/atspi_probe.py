#!/usr/bin/python3
"""Starts a program and reads its window as assistive technology does.

atspi_probe.py WINDOW_TITLE [--type TEXT] [--scroll X,Y] [--wait-for NAME]... [--wm-class]
                [--shot PATH] [--click NAME [--clipboard]] -- PROGRAM [ARGS...]

Runs PROGRAM, waits for a window of WINDOW_TITLE on the AT-SPI desktop and
for an element under it whose name begins with each NAME, with --wm-class prints "wm-class", a
tab and what xprop says of its WM_CLASS, with --shot saves the window's
picture to PATH, with --click moves the pointer over the first element whose
name begins with NAME and clicks it, with --clipboard then prints
"clipboard", a tab and the clipboard's text, optionally focuses it and types TEXT
with xdotool (waiting until a text
field holds it), then prints one line per accessible element under the
window: depth, role, name, extents relative to the window, and the text of
those that have a text interface. With --scroll it then turns the wheel
down over the window's point X,Y until elements are added and removed.
Last comes one line per focus, text or children event heard meanwhile: "event", its type, its source's name, detail1 (the
offset of a text change, the index of a child) and its data (the text
inserted, the child's name). Fields
are separated by tabs. Meant to run under dbus-run-session, with DISPLAY
naming an X server of its own.
"""

import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

WAIT_SECONDS = 30


def find_window(title):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        for window in app:
            if window is not None and window.name == title:
                return window
    return None


def text_of(accessible):
    try:
        text = accessible.queryText()
    except NotImplementedError:
        return None
    return text.getText(0, -1)


def walk(accessible, depth=0):
    yield depth, accessible
    for child in accessible:
        if child is not None:
            yield from walk(child, depth + 1)


def pump():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def wait_for(predicate, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pump()
        found = predicate()
        if found is not None:
            return found
        time.sleep(0.2)
    return None


def main(argv):
    split = argv.index("--")
    options, program = argv[1:split], argv[split + 1:]
    title = options[0]
    typed = options[options.index("--type") + 1] if "--type" in options else None
    scroll = options[options.index("--scroll") + 1].split(",") if "--scroll" in options else None
    wanted = [options[i + 1] for i, option in enumerate(options) if option == "--wait-for"]

    # Listening before the program starts, it learns what is listened for as it registers.
    heard = []

    def hear(e):
        data = e.any_data
        if isinstance(data, pyatspi.Accessible):
            try:
                data = data.name
            except Exception:  # a removed child may be gone already
                data = ""
        heard.append((e.type, e.source.name if e.source else "", e.detail1, "" if data is None else str(data)))

    pyatspi.Registry.registerEventListener(
        hear, "object:state-changed:focused", "object:text-changed:insert", "object:children-changed")
    child = subprocess.Popen(program)
    try:
        window = wait_for(lambda: find_window(title))
        if window is None:
            print("no window named %r on the AT-SPI desktop" % title, file=sys.stderr)
            return 1
        xid = subprocess.run(["xdotool", "search", "--sync", "--pid", str(child.pid)],
                             check=True, capture_output=True, text=True).stdout.split()[0]
        for name in wanted:
            shown = lambda: True if any(a.name.startswith(name) for _, a in walk(window)) else None
            if wait_for(shown, 90) is None:
                print("no element named %r came" % name, file=sys.stderr)
        if "--wm-class" in options:
            wm_class = subprocess.run(["xprop", "-id", xid, "WM_CLASS"], check=True, capture_output=True, text=True)
            print("wm-class\t" + wm_class.stdout.strip())
        if "--shot" in options:
            shot = options[options.index("--shot") + 1]
            subprocess.run(["import", "-window", xid, shot], check=True)
        if "--click" in options:
            name = options[options.index("--click") + 1]
            found = [a for _, a in walk(window) if a.name.startswith(name)]
            if not found:
                print("no element named %r to click" % name, file=sys.stderr)
                return 1
            e = found[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            x, y = e.x + e.width // 2, e.y + e.height // 2
            subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
            subprocess.run(["xdotool", "click", "1"], check=True)
        if "--clipboard" in options:
            # The program owns the clipboard: it is read while it runs, once it holds something.
            def clipboard():
                read = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True)
                return read.stdout if read.returncode == 0 and read.stdout else None
            print("clipboard\t" + (wait_for(clipboard, 10) or ""))
        if typed is not None:
            # The field's interface made and its focus heard first, so that
            # the first typed character is already told as an event.
            list(walk(window))
            subprocess.run(["xdotool", "windowfocus", "--sync", xid], check=True)
            focused = lambda: True if any(k == "object:state-changed:focused" for k, _, _, _ in heard) else None
            wait_for(focused)
            subprocess.run(["xdotool", "type", "--delay", "40", typed], check=True)
            holding = lambda: True if any(text_of(a) == typed for _, a in walk(window)) else None
            if wait_for(holding) is None:
                print("no field came to hold %r" % typed, file=sys.stderr)
        origin = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        for depth, accessible in walk(window):
            e = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            fields = [str(depth), accessible.getRoleName(), accessible.name,
                      "%d %d %d %d" % (e.x - origin.x, e.y - origin.y, e.width, e.height)]
            text = text_of(accessible)
            if text is not None:
                fields.append(text)
            print("\t".join(fields))
        if scroll is not None:
            changed = lambda kind: any(k == "object:children-changed:" + kind for k, _, _, _ in heard)
            deadline = time.monotonic() + WAIT_SECONDS
            while not (changed("add") and changed("remove")) and time.monotonic() < deadline:
                subprocess.run(["xdotool", "mousemove", "--window", xid, scroll[0], scroll[1], "click", "5"], check=True)
                wait_for(lambda: True if changed("add") and changed("remove") else None, 1)
        if typed is not None:
            # Events come on their own time, a frame's typing in one.
            inserted = lambda: "".join(data for kind, _, _, data in heard if kind.endswith("insert"))
            wait_for(lambda: True if len(inserted()) >= len(typed) else None)
        for kind, source, detail, data in heard:
            print("\t".join(["event", kind, source, str(detail), data]))
        return 0
    finally:
        child.terminate()
        child.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
