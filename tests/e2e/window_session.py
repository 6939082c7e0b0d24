#!/usr/bin/python3
"""A whole session in real windows: prismaLux runs under Xvfb, the answers go
to its console, and xdotool clicks where a user would, found from
screenshots of the windows. Calibrates the shipped example with mode 2 (the
zeroth-order image and H-beta), then with mode 4 (H-beta, H-gamma, H-delta,
order 2), saves the result as CSV and checks the wavelengths.

Usage: window_session.py PRISMALUX EXAMPLE.csv
"""
import os
import re
import subprocess
import sys
import tempfile
import time

PROG, EXAMPLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
# Where the example's lines lie, in pixels (examples/make_examples.cpp:
# wavelength = 4.2 d + 1.5e-4 d^2, d = pixel - 120).
LINES = {lam: 120 + (-4.2 + (4.2 ** 2 + 4 * 1.5e-4 * lam) ** 0.5) / 3e-4 for lam in (4861.3, 4340.5, 4101.7, 6562.8)}
work = tempfile.mkdtemp(prefix="prismalux-e2e-")
# Work on a copy: the saved spectrum goes beside it.
EXAMPLE = __import__("shutil").copy(EXAMPLE, work)
log_path = os.path.join(work, "console.txt")


def fail(msg):
    print("FAILED:", msg)
    print("---- console ----")
    print(open(log_path).read() if os.path.exists(log_path) else "")
    sys.exit(1)


def start_display():
    for n in range(90, 500):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            xvfb = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Ready when a client can connect, not merely when its socket exists.
            for _ in range(200):
                if xvfb.poll() is not None:
                    break
                probe = subprocess.run(["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=":%d" % n),
                                       capture_output=True)
                if probe.returncode == 0:
                    return xvfb, ":%d" % n
                time.sleep(0.05)
            xvfb.terminate()
            xvfb.wait()
    fail("no display could be started")


xvfb, display = start_display()
env = dict(os.environ, DISPLAY=display)
env.pop("QT_QPA_PLATFORM", None)
env.pop("WAYLAND_DISPLAY", None)


def x(*args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30).stdout


log = open(log_path, "w")
prog = subprocess.Popen([PROG, EXAMPLE], stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, env=env,
                        cwd=work, text=True)
seen = 0  # console text already consumed


def wait_for(pattern, timeout=30):
    global seen
    end = time.time() + timeout
    while time.time() < end:
        text = open(log_path).read()
        m = re.compile(pattern).search(text, seen)
        if m:
            seen = m.end()
            return m
        if prog.poll() is not None:
            fail("program ended while waiting for %r" % pattern)
        time.sleep(0.05)
    fail("no %r on the console" % pattern)


def answer(text):
    prog.stdin.write(text + "\n")
    prog.stdin.flush()


def window(title, timeout=30):
    """The window whose title is `title` (a regular expression when it starts with ^), then the file's name."""
    pattern = title if title.startswith("^") else "^" + re.escape(title) + r" - vega-grating\.csv$"
    end = time.time() + timeout
    while time.time() < end:
        ids = x("search", "--onlyvisible", "--name", pattern).split()
        if ids:
            time.sleep(0.3)  # let it draw
            return ids[0]
        time.sleep(0.05)
    fail("no window %r" % title)


def close(wid):
    x("windowfocus", "--sync", wid, "key", "Escape")
    end = time.time() + 10
    while wid in x("search", "--onlyvisible", "--name", "prismaLux").split():
        if time.time() > end:
            fail("window did not close")
        time.sleep(0.05)


def screenshot(wid):
    ppm = subprocess.run(["import", "-window", wid, "-depth", "8", "ppm:-"], env=env, capture_output=True, timeout=30).stdout
    parts = ppm.split(maxsplit=4)
    w, h = int(parts[1]), int(parts[2])
    return w, h, parts[4]


def axes(wid):
    """Screen columns of the curve's first and last sample, and of its highest point."""
    w, h, px = screenshot(wid)
    dark = lambda i, j: max(px[3 * (j * w + i):3 * (j * w + i) + 3]) < 90
    # The x axis: the lowest row that is dark over most of the width; the y
    # axis: the leftmost column dark over most of the height above it.
    axis_row = max(j for j in range(h) if sum(dark(i, j) for i in range(0, w, 4)) > w // 8)
    axis_col = min(i for i in range(w) if sum(dark(i, j) for j in range(0, axis_row, 4)) > axis_row // 8)
    axis_top = axis_row
    while axis_top > 0 and dark(axis_col, axis_top - 1):
        axis_top -= 1
    # The x axis runs exactly from the first sample to the last.
    first, last = axis_col, max(i for i in range(w) if dark(i, axis_row))
    top = {}  # highest dark pixel of each column, clear of the tick marks
    for j in range(axis_top + 1, axis_row - 8):
        for i in range(axis_col + 8, last - 8):
            if dark(i, j) and i not in top:
                top[i] = j
    peak = min(top, key=lambda i: top[i])
    return first, last, peak, axis_row


def select(wid, left, right, y):
    for button, at in ((1, left), (3, right)):
        x("mousemove", "--sync", "--window", wid, str(int(round(at))), str(y), "click", str(button))
    time.sleep(0.3)


def measure(title, where):
    """Marks a region around data position `where` (None: the highest point) and accepts the fit."""
    wid = window(title)
    first, last, peak, axis_row = axes(wid)
    to_screen = lambda data_x: first + (last - first) * data_x / 1799.0
    centre = peak if where is None else to_screen(where)
    half = (last - first) * 14 / 1799.0
    select(wid, centre - half, centre + half, axis_row - 40)
    subprocess.run(["import", "-window", wid, os.path.join(work, "selection.png")], env=env)
    close(wid)
    fit = window(r"^Fit of the .* - prismaLux$")
    subprocess.run(["import", "-window", fit, os.path.join(work, "fit.png")], env=env)
    close(fit)
    wait_for(r"Is fitted profile good\? \(y/n\) $")
    answer("y")
    return float(wait_for(r"Peak possition: ([-0-9.]+)\n").group(1))


def start_program():
    global prog, log, seen
    log = open(log_path, "w")
    prog = subprocess.Popen([PROG, EXAMPLE], stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, env=env,
                            cwd=work, text=True)
    seen = 0


def first_window(title):
    """The first window of the session. When the program could not reach the
    display (it says so and goes on without windows: the display server too
    slow to answer on a loaded machine), the session starts once more."""
    end = time.time() + 30
    while time.time() < end:
        ids = x("search", "--onlyvisible", "--name", "^" + re.escape(title) + r" - vega-grating\.csv$").split()
        if ids:
            time.sleep(0.3)
            return ids[0]
        if "Plot windows need a graphical display" in open(log_path).read():
            return None
        time.sleep(0.05)
    fail("no window %r" % title)


try:
    for attempt in range(2):
        wait_for("option: ")
        # Mode 2: the zeroth-order image and H-beta, in the green channel.
        answer("1")
        wait_for("option: ")
        answer("2")
        wid = first_window("Input data - prismaLux")
        if wid:
            break
        if attempt == 1:
            fail("no display reachable twice")
        print("the program could not reach the display; starting it again")
        prog.kill()
        prog.wait()
        start_program()
    close(wid)
    wait_for(r"a \(all\): ")
    answer("2")
    zeroth = measure("Select region with 0th order spectra for channel 2 - prismaLux", None)
    beta = measure("Select region with known spectral line for channel 2 - prismaLux", LINES[4861.3])
    wait_for(r"Wavelength of line \(A\): ")
    answer("4861.3")
    res = float(wait_for(r"Spectral resolution \(A/px\): ([0-9.]+)\nCalibrated\n").group(1))
    print("mode 2: zeroth order at %.2f px, H-beta at %.2f px, resolution %.3f A/px" % (zeroth, beta, res))
    if abs(zeroth - 120) > 0.3 or abs(beta - LINES[4861.3]) > 0.3:
        fail("positions off: %.2f %.2f" % (zeroth, beta))
    if abs(res - 4861.3 / (beta - zeroth)) > 0.002:
        fail("resolution %.3f" % res)
    wait_for("option: ")

    # Mode 4: three Balmer lines in the blue channel, order 2.
    answer("1")
    wait_for("option: ")
    answer("4")
    close(window("Input data - prismaLux"))
    wait_for(r"a \(all\): ")
    answer("3")
    positions = {}
    for i, lam in enumerate((4861.3, 4340.5, 4101.7)):
        positions[lam] = measure("Select region with known spectral line for channel 3 - prismaLux", LINES[lam])
        wait_for(r"Wavelength of line \(A\): ")
        answer(str(lam))
        wait_for(r"Add new line\? \(y/n\) ")
        answer("y" if i < 2 else "n")
    wait_for(r"Order of fitted polynom \(<= 2\): ")
    answer("2")
    quality = wait_for(r"Quality of fit: (\S+)\n").group(1)
    res4 = float(wait_for(r"Spectral resolution \(A/px\): ([0-9.]+)\n").group(1))
    cal = window("Calibration - prismaLux")
    subprocess.run(["import", "-window", cal, os.path.join(work, "calibration.png")], env=env)
    close(cal)
    wait_for(r"Is calibration polynom good\? \(y/n\) ")
    answer("y")
    wait_for("Calibrated\n")
    print("mode 4: lines at %s px, quality %s, resolution %.3f A/px" %
          (", ".join("%.2f" % p for p in positions.values()), quality, res4))
    if quality != "0.000e+00":
        fail("three lines and order 2 should pass through every line")

    # Save as CSV and read the wavelengths at the lines.
    wait_for("option: ")
    answer("4")
    wait_for(r"fits \(f\) ")
    answer("c")
    wait_for(r"\(y/n\) ")
    answer("y")
    wait_for("Saved\n")
    # The calibration itself, kept as a file ("l").
    wait_for("option: ")
    answer("4")
    wait_for(r"fits \(f\) ")
    answer("l")
    wait_for(r"vega-grating\.cal\"\? \(y/n\) ")
    answer("y")
    wait_for("Saved\n")
    wait_for("option: ")
    answer("0")
    if prog.wait(timeout=10) != 0:
        fail("exit status %d" % prog.returncode)
    # Applied from the command line to a copy of the spectrum, shifted onto
    # the zeroth order and onto H-beta.
    cal_file = os.path.join(work, "vega-grating.cal")
    # Each shift puts its own feature where it belongs: the zeroth order
    # (pixel 120) at 0 A, H-beta at 4861.3 A.
    for shift, expect, px, lam in (("zeroth", r"shift [-+][0-9.]+ px on the zeroth order", 120.0, 0.0),
                                   ("Hb", r"shift [-+][0-9.]+ px on H-beta", LINES[4861.3], 4861.3)):
        night = os.path.join(work, "night-" + shift)
        r = subprocess.run([PROG, "apply", cal_file, EXAMPLE, "--shift", shift, "--format", "csv", "--output-dir", night],
                           capture_output=True, text=True, env=env, timeout=60)
        if r.returncode != 0 or not re.search(expect, r.stdout) or "1 calibrated, 0 failed, 0 skipped" not in r.stdout:
            fail("apply --shift %s: status %d\n%s%s" % (shift, r.returncode, r.stdout, r.stderr))
        print("apply --shift %s: %s" % (shift, r.stdout.splitlines()[0]))
        rows = [list(map(float, l.split(","))) for l in open(os.path.join(night, "vega-grating-spectrum.csv")).read().splitlines()[1:]]
        i = int(px)
        got = rows[i][0] + (px - i) * (rows[i + 1][0] - rows[i][0])
        if abs(got - lam) > 1:
            fail("apply --shift %s: pixel %.2f calibrated to %.2f A, not %.1f A" % (shift, px, got, lam))
    csv = os.path.join(os.path.dirname(EXAMPLE), "vega-grating-spectrum.csv")
    rows = [list(map(float, l.split(","))) for l in open(csv).read().splitlines()[1:]]
    os.remove(csv)
    waves = [r[0] for r in rows]  # row i is pixel i
    if waves != sorted(waves) or len(waves) != 1800:
        fail("wavelengths do not increase")
    for lam, px in LINES.items():
        i = int(px)
        got = waves[i] + (px - i) * (waves[i + 1] - waves[i])
        print("  line %.1f A at pixel %.2f: calibrated %.2f A" % (lam, px, got))
        if abs(got - lam) > (3 if lam == 6562.8 else 1):
            fail("pixel %.2f calibrated to %.2f A, expected %.1f A" % (px, got, lam))
    print("window session passed; pictures in", work)
finally:
    if prog.poll() is None:
        prog.kill()
    xvfb.terminate()  # lets the server remove its socket and lock
    xvfb.wait()
