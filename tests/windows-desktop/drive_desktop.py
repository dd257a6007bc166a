#!/usr/bin/env python3
"""Drives a Windows program's desktop front under wine on an X display from outside.

Runs inside `tests/wine/wine-run` with CASTAVEL_WINE_DISPLAY=xvfb (DISPLAY and
WINEPREFIX are set): starts the program, then checks through X, xdotool and
screenshots that
  - the splash window appears: 290 x 124, centred, undecorated, titled with the
    application title, with the program's icon, teal with white text in its middle; it hides after about a second and stays hidden;
  - the tray icon appears in wine's system tray window; hovering shows its tooltip;
  - a right click opens the menu: two entries with a separator line between them;
  - the first entry hands exactly the status address to the browser (a fake xdg-open
    first on PATH records it); a click elsewhere closes the menu;
  - the exit entry, chosen with its access key "x", ends the program with exit code 0.
With --service the program is castavel.exe: the event log's "STOP." line must also
arrive before the trace's stop line.

usage: drive_desktop.py [--service] <program.exe>
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import struct
import time

TITLE = "视频播放远程控制服务"
STATUS_PAGE = "http://127.0.0.1:9527/bin/index.do"
SPLASH_SIZE = (290, 124)
TEAL = (0x00, 0x80, 0x80)
EVENT_LOG_PORT = 1980
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TRACE_PORT = 19800

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def run(*args, timeout=10):
    return subprocess.run(args, capture_output=True, timeout=timeout).stdout


def wait_for(condition, timeout, step=0.05):
    """The first true value of condition() within timeout seconds, else None."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


TREE_LINE = re.compile(
    r'^\s+(0x[0-9a-f]+) (?:\(has no name\)|"(.*)"): \("([^"]*)" "([^"]*)"\)\s+'
    r'(\d+)x(\d+)\+(-?\d+)\+(-?\d+)')


def top_windows():
    """Top-level X windows: (id, has_name, class, width, height, x, y)."""
    out = run("xwininfo", "-root", "-children").decode("utf-8", "replace")
    windows = []
    for line in out.splitlines():
        m = TREE_LINE.match(line)
        if m:
            windows.append((m.group(1), m.group(2) is not None, m.group(4), int(m.group(5)),
                            int(m.group(6)), int(m.group(7)), int(m.group(8))))
    return windows


def viewable(window_id):
    return b"IsViewable" in run("xwininfo", "-id", window_id)


def net_wm_name(window_id):
    out = run("xprop", "-id", window_id, "-notype", "_NET_WM_NAME")
    m = re.search(rb'= "(.*)"', out)
    if not m:
        return ""
    # xprop prints non-ASCII bytes as octal escapes.
    raw = re.sub(rb"\\([0-7]{3})", lambda e: bytes([int(e.group(1), 8)]), m.group(1))
    return raw.decode("utf-8", "replace")


def screenshot(x, y, width, height):
    """The screen's pixels in a rectangle, as rows of (r, g, b)."""
    data = run("import", "-silent", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}",
               "+repage", "-depth", "8", "ppm:-", timeout=20)
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    pixels = data[m.end():]
    return [[tuple(pixels[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)] for r in range(h)]


def dark(p):
    return sum(p) < 3 * 110


def shown_windows():
    return {w[0] for w in top_windows() if viewable(w[0])}


def new_window(before, klass, named=False, min_size=8):
    """A viewable top-level window of `klass` that was not among the `before` ones
    (wine keeps the X windows of menus and tooltips, unmapped, for the next time)."""
    for w in top_windows():
        if (w[0] not in before and w[2] == klass and w[1] == named and w[3] >= min_size
                and w[4] >= min_size and viewable(w[0])):
            return w
    return None


def text_bands(image):
    """Row ranges [first, last] that hold dark (text) pixels, and the rows between the
    first and the last range that are lines (one colour other than the background
    across most of the width)."""
    counts = {}
    for row in image:
        for p in row:
            counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    bands, lines = [], []
    for r, row in enumerate(image):
        inner = row[3:-3]
        colours = {}
        for p in inner:
            if p != background:
                colours[p] = colours.get(p, 0) + 1
        if colours and max(colours.values()) >= 0.6 * len(inner):
            lines.append(r)
        elif any(dark(p) for p in inner):
            if bands and bands[-1][1] >= r - 2:
                bands[-1][1] = r
            else:
                bands.append([r, r])
    return bands, [r for r in lines if bands and bands[0][1] < r < bands[-1][0]]


def udp_listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind(("127.0.0.1", port))
    s.setblocking(False)
    return s


def drain(sock):
    """The datagrams waiting, each with the kernel's time of arrival."""
    datagrams = []
    while True:
        try:
            data, ancillary, _, _ = sock.recvmsg(65536, 1024)
        except OSError:
            return datagrams
        arrival = 0.0
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                arrival = seconds + nanoseconds / 1e9
        datagrams.append((arrival, data))


def main():
    sys.stdout.reconfigure(encoding="utf-8")
    args = sys.argv[1:]
    service = "--service" in args
    args = [a for a in args if a != "--service"]
    if len(args) != 1 or not os.environ.get("DISPLAY") or not os.environ.get("WINEPREFIX"):
        print(__doc__, file=sys.stderr)
        return 2
    exe = os.path.abspath(args[0])
    klass = os.path.basename(exe).lower()

    work = tempfile.mkdtemp(prefix="castavel-desktop-")
    opened = os.path.join(work, "opened.txt")
    fake = os.path.join(work, "bin")
    os.mkdir(fake)
    with open(os.path.join(fake, "xdg-open"), "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{opened}"\n')
    os.chmod(os.path.join(fake, "xdg-open"), 0o755)
    env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])

    event_log = trace = None
    if service:
        event_log, trace = udp_listener(EVENT_LOG_PORT), udp_listener(TRACE_PORT)

    root = run("xwininfo", "-root").decode()
    screen = (int(re.search(r"Width: (\d+)", root).group(1)),
              int(re.search(r"Height: (\d+)", root).group(1)))
    before = shown_windows()
    if service:
        # home.xml and the data folders are made beside the exe: a folder of the test's own.
        shutil.copy(exe, work)
        exe = os.path.join(work, os.path.basename(exe))
    log = open(os.path.join(work, "program.log"), "wb")
    started = time.monotonic()
    program = subprocess.Popen(["wine", exe], env=env, stdout=log, stderr=subprocess.STDOUT,
                               cwd=os.path.dirname(exe), start_new_session=True)
    try:
        return drive(program, klass, screen, before, started, opened, service, event_log, trace)
    finally:
        if program.poll() is None:
            os.killpg(program.pid, signal.SIGKILL)
            program.wait()
        log.close()
        with open(os.path.join(work, "program.log"), "rb") as f:
            output = f.read().decode("utf-8", "replace").strip()
        if output:
            print("program output:\n" + output)
        shutil.rmtree(work, ignore_errors=True)


def drive(program, klass, screen, before, started, opened, service, event_log, trace):
    # The splash.
    splash = wait_for(lambda: new_window(before, klass, named=True, min_size=50), 60)
    if not check(splash is not None, "the splash window appears"):
        return 1
    seen = time.monotonic()
    wid, _, _, width, height, x, y = splash
    check((width, height) == SPLASH_SIZE, f"the splash is 290 x 124 (is {width} x {height})")
    expected = ((screen[0] - width) // 2, (screen[1] - height) // 2)
    check(abs(x - expected[0]) <= 1 and abs(y - expected[1]) <= 1,
          f"the splash is centred at {expected} (is at {(x, y)})")
    check(net_wm_name(wid) == TITLE, f"the splash is titled {TITLE} (is {net_wm_name(wid)!r})")
    hints = re.search(rb"= (0x[0-9a-f]+), (0x[0-9a-f]+), (0x[0-9a-f]+)",
                      run("xprop", "-id", wid, "_MOTIF_WM_HINTS"))
    check(hints is not None and int(hints.group(1), 16) & 2 and int(hints.group(3), 16) == 0,
          "the splash asks for no decorations (_MOTIF_WM_HINTS)")
    icon_data = run("xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c", " = $0+",
                    "_NET_WM_ICON").decode()
    teal_in_icon = re.findall(r"\b%d\b" % (0xFF000000 | 0x008080), icon_data)
    check(len(teal_in_icon) >= 20, f"the splash carries the program's teal icon ({len(teal_in_icon)} pixels)")
    image = screenshot(x, y, width, height)
    shown = viewable(wid)
    pixels = [p for row in image for p in row]
    teal = sum(1 for p in pixels if p == TEAL)
    check(shown and teal >= 0.8 * len(pixels), f"the splash is teal ({teal} of {len(pixels)} pixels)")
    white = [(c, r) for r, row in enumerate(image) for c, p in enumerate(row) if min(p) >= 0xE0]
    if check(shown and len(white) >= 100, f"the splash has white text ({len(white)} pixels)"):
        cx = (min(c for c, _ in white) + max(c for c, _ in white)) / 2
        cy = (min(r for _, r in white) + max(r for _, r in white)) / 2
        check(abs(cx - width / 2) <= 8 and abs(cy - height / 2) <= 8,
              f"the splash's text is centred (its middle is at {cx:.0f}, {cy:.0f})")

    hidden = wait_for(lambda: not viewable(wid), 20)
    hidden_at = time.monotonic()
    check(hidden is not None, f"the splash hides (after {hidden_at - seen:.1f} s seen)")
    check(hidden_at - started >= 0.9, f"the splash stays about a second ({hidden_at - started:.1f} s)")
    time.sleep(1.5)
    check(not viewable(wid), "the splash stays hidden")

    # The tray icon, in wine's own tray window.
    tray = wait_for(lambda: run("xdotool", "search", "--name", "^Wine System Tray$").split(), 20)
    if not check(tray is not None, "wine's system tray window is there"):
        return 1
    tray_id = tray[0].decode()
    geometry = run("xwininfo", "-id", tray_id).decode()
    tx = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", geometry).group(1))
    ty = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", geometry).group(1))
    tw = int(re.search(r"Width: (\d+)", geometry).group(1))
    th = int(re.search(r"Height: (\d+)", geometry).group(1))

    def icon_pixels():
        image = screenshot(tx, ty, tw, th)
        found = [(c, r) for r, row in enumerate(image) for c, p in enumerate(row) if p == TEAL]
        return found if len(found) >= 20 else None

    icon = wait_for(icon_pixels, 20, step=0.3)
    if not check(icon is not None, "the tray shows the program's teal icon"):
        return 1
    ix = tx + (min(c for c, _ in icon) + max(c for c, _ in icon)) // 2
    iy = ty + (min(r for _, r in icon) + max(r for _, r in icon)) // 2

    # The tooltip: explorer shows it on hovering; wine gives it no name, so its text is
    # checked for a width that ten Chinese characters take.
    others = shown_windows()
    run("xdotool", "mousemove", str(ix - 1), str(iy))
    run("xdotool", "mousemove", str(ix), str(iy))
    tip = wait_for(lambda: new_window(others, "explorer.exe"), 15, step=0.2)
    if check(tip is not None, "hovering the icon shows a tooltip"):
        image = screenshot(tip[5], tip[6], tip[3], tip[4])
        columns = [c for c in range(2, tip[3] - 2) if any(dark(row[c]) for row in image[2:-2])]
        span = (max(columns) - min(columns)) if columns else 0
        check(span >= 10 * 9, f"the tooltip holds the title's ten characters ({span} px of text)")

    # The menu.
    def open_menu():
        others = shown_windows()
        run("xdotool", "mousemove", str(ix), str(iy), "click", "3")
        return wait_for(lambda: new_window(others, klass), 15, step=0.1)

    menu = open_menu()
    if not check(menu is not None, "a right click on the icon opens the menu"):
        return 1
    image = screenshot(menu[5], menu[6], menu[3], menu[4])
    bands, lines = text_bands(image)
    check(len(bands) == 2 and len(lines) >= 1,
          f"the menu has two entries with a line between them (entries at rows {bands}, "
          f"lines at rows {lines})")
    first = bands[0] if bands else [menu[4] // 4, menu[4] // 4]
    run("xdotool", "mousemove", str(menu[5] + menu[3] // 2), str(menu[6] + (first[0] + first[1]) // 2),
        "click", "1")
    url = wait_for(lambda: os.path.exists(opened) and open(opened).read(), 30, step=0.2)
    check(url == STATUS_PAGE + "\n", f"the first entry opens {STATUS_PAGE} (got {url!r})")
    check(program.poll() is None, "the program runs on after the first entry")

    menu = open_menu()
    if not check(menu is not None, "the menu opens a second time"):
        return 1
    # A click elsewhere closes it without a choice.
    run("xdotool", "mousemove", str(screen[0] // 2), str(screen[1] - 20), "click", "1")
    check(wait_for(lambda: not viewable(menu[0]), 10) is not None and program.poll() is None,
          "a click elsewhere closes the menu and the program runs on")

    menu = open_menu()
    if not check(menu is not None, "the menu opens a third time"):
        return 1
    if service:
        drain(event_log)
        drain(trace)
    run("xdotool", "key", "x")
    try:
        code = program.wait(timeout=30)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, f"the exit entry's access key x ends the program with exit code 0 (got {code})")

    if service:
        stops = [d for d in drain(event_log) if b"[ServerEvent] STOP." in d[1]]
        traces = [d for d in drain(trace) if b"] stop @ " in d[1]]
        if check(len(stops) == 1 and len(traces) == 1,
                 f"one STOP line in the event log ({len(stops)}) and one stop line in the trace "
                 f"({len(traces)})"):
            check(stops[0][0] <= traces[0][0], "the STOP line comes before the trace's stop line")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
