#!/usr/bin/python3
"""prismaLux at a terminal: the program runs in a pseudo-terminal and gets
keys as a user types them: Tab completion of a file name, Home and Delete,
the Up arrow (history), Ctrl-C with a plot window open and at the menu,
Ctrl-D. Windows are Qt's offscreen ones: only Ctrl-C closes them.

Usage: terminal_session.py PRISMALUX EXAMPLE.csv
"""
import fcntl
import os
import pty
import struct
import termios
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PROG, EXAMPLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
work = tempfile.mkdtemp(prefix="prismalux-tty-")
shutil.copy(EXAMPLE, work)
env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TERM="xterm", INPUTRC="/dev/null")


class Terminal:
    def __init__(self, args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(work)
            os.execve(PROG, [PROG] + args, env)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        self.text = ""
        self.seen = 0

    def read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return False
        self.text += data.decode("utf-8", "replace")
        return bool(data)

    def expect(self, pattern, timeout=20):
        end = time.time() + timeout
        rx = re.compile(pattern)
        while time.time() < end:
            m = rx.search(self.text, self.seen)
            if m:
                self.seen = m.end()
                return m
            self.read(0.1)
        fail("no %r; the terminal shows:\n%s" % (pattern, self.text[-2000:]))

    def send(self, keys):
        os.write(self.fd, keys.encode())
        time.sleep(0.15)

    def status(self, what, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return st
            self.read(0.1)
        fail("the program did not end after %s; the terminal shows:\n%s" % (what, self.text[-1500:]))


def fail(msg):
    print("FAILED:", msg)
    sys.exit(1)


# Without a terminal: the command line.
help_text = subprocess.run([PROG, "--help"], capture_output=True, text=True, env=env)
if help_text.returncode != 0 or "Usage: prismalux" not in help_text.stdout or "bash scripts/test" not in help_text.stdout:
    fail("--help: %r" % help_text.stdout[:200])
unknown = subprocess.run([PROG, "-x"], capture_output=True, text=True, env=env)
if unknown.returncode != 2 or unknown.stderr.count("\n") != 1:
    fail("-x: status %d, %r" % (unknown.returncode, unknown.stderr))

t = Terminal([])
t.expect(r"Input file: ")
t.send("vega-gr\t")  # Tab completes the file name
t.expect(r"vega-grating\.csv")
t.send("\r")
t.expect(r"Loaded vega-grating\.csv: 1800 samples, 3 channels, positions 0\.0 \.\.\. 1799\.0\.")  # what was loaded
t.expect(r"option: ")
t.send("9\x1b[H3\x1b[3~\r")  # Home, 3, Delete: "3", plot spectrum
t.expect(r"Calibrate spectrum!")
time.sleep(1.0)  # the window is open; the console waits
t.send("\x03")  # Ctrl-C closes it and abandons the command
t.expect(r"plot spectrum: interrupted \(Ctrl-C\); nothing was changed\.")
t.expect(r"option: ")
t.send("\x1b[A")  # Up: the last answer again
t.expect(r"3")
t.send("\x15" + "1\r")  # Ctrl-U, then calibrate
t.expect(r"n points \(n lines\): 4")
t.expect(r"option: ")
t.send("4\r")
time.sleep(1.0)  # the input data window
t.send("\x03")
t.expect(r"calibrate spectrum: interrupted \(Ctrl-C\); nothing was changed\.")
t.expect(r"option: ")
t.send("4\r")  # nothing was calibrated
t.expect(r"Calibrate spectrum!")
t.expect(r"option: ")
# Up goes through the answers of the same question: at "Input file: " the
# file name typed there, not the menu's last answer.
t.send("5\r")
t.expect(r"Input file: ")
t.send("\x1b[A")
t.expect(r"vega-grating\.csv")
t.send("\x15nothere.csv\r")
t.expect(r"is not found!")
t.expect(r"\(press Enter\) ")  # the wait says what it waits for
t.send("\r")
t.expect(r"option: ")
t.send("\x04")  # Ctrl-D: the end, status 0
st = t.status("Ctrl-D")
if not os.WIFEXITED(st) or os.WEXITSTATUS(st) != 0:
    fail("Ctrl-D: status %r" % st)

# Ctrl-C at the line editor's own questions, Ctrl-Z and fg, a pasted name.
many = os.path.join(work, "many")
os.mkdir(many)
for k in range(400):
    open(os.path.join(many, "f%03d.csv" % k), "w").close()
t = Terminal(["vega-grating.csv"])
t.expect(r"option: ")
t.send("5\r")
t.expect(r"Input file: ")
t.send("many/\t")  # the common part "f"; the third Tab asks
t.send("\t")
t.send("\t")
t.expect(r"Display all 400 possibilities\? \(y or n\)")
t.send("\x03")  # ends the question and the command, without a hang
t.expect(r"load new file: interrupted \(Ctrl-C\); nothing was changed\.")
t.expect(r"option: ")
t.send("5\r")
t.expect(r"Input file: ")
t.send("many/\t")
t.send("\t")
t.send("\t")
t.expect(r"Display all 400")
t.send("y")
t.expect(r"--More--")
t.send("\x03")  # the rest of the list is not printed
t.expect(r"load new file: interrupted \(Ctrl-C\); nothing was changed\.")
if "f399.csv" in t.text:
    fail("Ctrl-C at --More-- printed the rest of the list")
t.expect(r"option: ")
t.send("\x04")
t.status("Ctrl-D")

# Ctrl-Z and fg in a shell: the shell leaves the terminal in its own mode,
# and the editor must make its own again.
t = Terminal.__new__(Terminal)
t.pid, t.fd = pty.fork()
if t.pid == 0:
    os.chdir(work)
    os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], dict(env, PS1="$ "))
fcntl.ioctl(t.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
t.text, t.seen = "", 0
t.expect(r"\$ ")
t.send("%s vega-grating.csv\r" % PROG)
t.expect(r"option: ")
t.send("5\r")
t.expect(r"Input file: ")
t.send("\x1a")  # Ctrl-Z
t.expect(r"Stopped")
t.expect(r"\$ ")
t.send("fg\r")
time.sleep(0.5)
before = len(t.text)
t.send("xx\x1b[D\x1b[D")  # arrows edit again: nothing echoed as ^[[D
t.read(0.5)
if "^[[D" in t.text[before:]:
    fail("after fg the editor echoes arrow keys: %r" % t.text[before:])
t.send("\x15\x1b[200~first\nsecond.csv\x1b[201~\r")  # Ctrl-U, then a pasted name with a line end
t.expect(r"The name holds control characters; type it again\.")
t.expect(r"Input file: ")
t.send("vega-grating.csv\r")
t.expect(r"option: ")
t.send("0\r")
t.expect(r"\$ ")
t.send("exit\r")
t.status("exit")

# Ctrl-C during "prismalux apply": no new file, none half-written, the
# summary, then the end by SIGINT.
night = os.path.join(work, "night")
os.mkdir(night)
with open(os.path.join(night, "lamp.cal"), "w") as f:
    f.write('{"format": "prismaLux calibration", "version": 1, "relation": {"kind": "polynomial", '
            '"coefficients": [5.0, 0.0], "x0": 100.0, "scale": 1.0, "shift": 0.0}, "range": {"min": 0, "max": 4095}, '
            '"source": {"file": "lamp.csv", "rows": 4096, "channels": 1}}')
rows = "".join("%d,%d\n" % (i, 1000 + (i * 37) % 101) for i in range(4096))
names = []
for k in range(400):
    names.append("s%03d.csv" % k)
    with open(os.path.join(night, names[-1]), "w") as f:
        f.write("pixel,flux\n" + rows)
t = Terminal(["apply", "night/lamp.cal"] + ["night/" + n for n in names] + ["--jobs", "1", "--output-dir", "out"])
t.expect(r"s00[0-9]\.csv -> ")
t.send("\x03")
m = t.expect(r"(\d+) calibrated, (\d+) failed, 0 skipped")
st = t.status("Ctrl-C in apply")
if not os.WIFSIGNALED(st) or os.WTERMSIG(st) != signal.SIGINT:
    fail("Ctrl-C in apply: status %r" % st)
written = sorted(os.listdir(os.path.join(work, "out")))
if any(n.startswith(".") for n in written):
    fail("Ctrl-C in apply left temporary files: %r" % [n for n in written if n.startswith(".")])
if not 0 < len(written) < 400 or int(m.group(1)) != len(written):
    fail("Ctrl-C in apply: %d files written, %s calibrated" % (len(written), m.group(1)))
for n in written:
    with open(os.path.join(work, "out", n), "rb") as f:
        data = f.read()
    if len(data) % 2880 or not data.startswith(b"SIMPLE"):
        fail("Ctrl-C in apply: %s is not a whole FITS file" % n)

t = Terminal(["vega-grating.csv"])
t.expect(r"option: ")
t.send("\x03")  # Ctrl-C at the menu clears the line, as in a shell
t.expect(r"option: ")
t.send("\x04")  # nothing calibrated: Ctrl-D ends the program at once
st = t.status("Ctrl-D at the menu")
if not os.WIFEXITED(st) or os.WEXITSTATUS(st) != 0:
    fail("Ctrl-D at the menu: status %r" % st)
# Calibration mode 6 on the example lamp: the menu lists it at a terminal,
# Tab completes list names (a "," joins the next), Enter at the range
# searches blind; its window (offscreen) closes with Ctrl-C, which abandons
# the command.
shutil.copy(os.path.join(os.path.dirname(EXAMPLE), "neon-argon-lamp.csv"), work)
t = Terminal(["neon-argon-lamp.csv"])
t.expect(r"option: ")
t.send("1\r")
t.expect(r"lamp lines from a list \(automatic\): 6")
t.expect(r"option: ")
t.send("6\r")
t.expect(r"Line list \(Ne, Ar, Hg, \.\.\.; a file; \? lists\): ")
t.send("N\t")
t.expect(r"Ne")
t.send(",A\t")
t.expect(r",Ar")
t.send("\r")
t.expect(r"Approximate range \(A\), e\.g\. 3800-7500 \(Enter if unknown\): ")
t.send("\r")
t.expect(r"Identified \d+ lines of Ne,Ar among \d+ found in the spectrum \(order \d\):")
t.expect(r"RMS of the residuals: ")
time.sleep(0.5)
t.send("\x03")
t.expect(r"calibrate spectrum: interrupted \(Ctrl-C\); nothing was changed\.")
t.expect(r"option: ")
t.send("\x04")
t.status("Ctrl-D after mode 6")

# A calibration made (mode 7, from the lamp's own calibration file) and not
# saved: Ctrl-D and 0 ask first; "n" returns to the menu, "y" ends.
ident = subprocess.run([PROG, "identify", "neon-argon-lamp.csv", "--lines", "Ne,Ar", "--force"], cwd=work,
                       capture_output=True, text=True, env=env)
if ident.returncode != 0:
    fail("identify: %r" % ident.stderr)
t = Terminal(["neon-argon-lamp.csv"])
t.expect(r"option: ")
t.send("1\r")
t.expect(r"option: ")
t.send("7\r")
t.expect(r"Calibration file: ")
t.send("neon-argon-lamp.cal\r")
t.expect(r"Correct a shift\? ")
t.send("n\r")
t.expect(r"Calibrated")
t.expect(r"option: ")
t.send("\x04")
t.expect(r"The calibration is not saved\. Exit anyway\? \(y/n\) ")
t.send("n\r")
t.expect(r"option: ")
t.send("0\r")
t.expect(r"The calibration is not saved\. Exit anyway\? \(y/n\) ")
t.send("y\r")
st = t.status("exit with a calibration not saved")
if not os.WIFEXITED(st) or os.WEXITSTATUS(st) != 0:
    fail("exit with a calibration not saved: status %r" % st)

shutil.rmtree(work)
print("terminal session passed")
