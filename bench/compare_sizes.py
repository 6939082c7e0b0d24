"""Large inputs: each operation against loading the same input, both as
whole runs of the program, measured in turn (A B A B, at least 5 pairs):
wall time and peak memory (the process's maximum resident size), their
medians and the ratio operation/loading pair by pair. Target: within 3x.

- identify with a list of 10^6 lines (the lamp's own among a million
  outside its range), against the same run on a lamp without lines (the
  list read, nothing to identify);
- identify on a neon-argon lamp of 10^7 pixels, against `apply` refusing
  the same file for its length after reading it (the spectrum read, nothing
  done);
- apply with a calibration file of about 56 MB, against `apply` with the
  same file and an input that is not there (the file read, nothing done).

Each operation must succeed (the lamp identified, the file calibrated): a
refused one fails the benchmark instead of being timed.
OLD=path/to/an/earlier/prismalux adds the same operations of that build."""
import json
import math
import os
import random
import statistics
import subprocess
import tempfile

from compare import BIN, DATA, paired

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV = dict(os.environ, PRISMALUX_LINES=os.path.join(ROOT, "data", "lines"))


def run_measured(cmd, must_succeed=False):
    """Runs cmd; its wall seconds and peak resident MB."""
    import time
    t = time.perf_counter()
    # Its messages into a file, not a pipe: a full pipe would stop it.
    with tempfile.TemporaryFile() as messages:
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=messages, env=ENV, cwd=DATA)
        _, status, usage = os.wait4(p.pid, 0)
        seconds = time.perf_counter() - t
        messages.seek(0)
        error = messages.read().decode(errors="replace")
    if must_succeed and status != 0:
        raise SystemExit("sizes benchmark: the operation failed, so it is not timed: " + " ".join(cmd) + "\n" + error)
    return seconds, usage.ru_maxrss / 1024


def make_inputs():
    d = os.path.join(DATA, "sizes")
    os.makedirs(d, exist_ok=True)
    files = {k: os.path.join(d, v) for k, v in
             (("list", "million.txt"), ("flat", "flat.csv"), ("long", "long.csv"), ("cal", "big56.cal"),
              ("lamp", "lamp.csv"), ("small_cal", "lamp.cal"))}
    if not os.path.exists(files["list"]):
        # The lamp's own Ne and Ar lines among a million faint lines outside
        # its range: read, sorted and searched, and the lamp identified.
        with open(files["list"], "w") as f:
            f.write("# synthetic: the Ne I and Ar I lines of data/lines among a million lines outside 5000-9700 A\n")
            for name in ("Ne", "Ar"):
                for line in open(os.path.join(ROOT, "data", "lines", name + ".txt")):
                    if not line.startswith("#") and line.strip():
                        f.write(" ".join(line.split()[:2]) + "\n")
            for i in range(1000000):
                w = 1000 + i * 0.004 if i < 500000 else 9800 + (i - 500000) * 0.06
                f.write(f"{w:.3f} 1\n")
    if not os.path.exists(files["flat"]):
        with open(files["flat"], "w") as f:
            f.write("Pixel,Counts\n")
            for i in range(2048):
                f.write(f"{i},{10 + i % 3}\n")
    if not os.path.exists(files["long"]):
        # A neon-argon lamp of 10^7 pixels: the lines of data/lines at
        # 5300 + 0.00041 A per pixel, 3 px wide, on a noisy floor.
        lines = []
        for name in ("Ne", "Ar"):
            for line in open(os.path.join(ROOT, "data", "lines", name + ".txt")):
                if not line.startswith("#") and line.strip():
                    w, i = (float(v) for v in line.split()[:2])
                    x = (w - 5300) / 0.00041
                    if 20 < x < 10 ** 7 - 20:
                        lines.append((x, i))
        peaks = {}
        for x, i in lines:
            for k in range(int(x) - 12, int(x) + 13):
                peaks[k] = peaks.get(k, 0) + 50 * i * math.exp(-0.5 * ((k - x) / 1.274) ** 2)
        rng = random.Random(3)
        with open(files["long"], "w") as f:
            f.write("Pixel,Counts\n")
            for start in range(0, 10 ** 7, 100000):
                f.write("".join(f"{k},{100 + rng.gauss(0, 2) + peaks.get(k, 0):.2f}\n"
                                for k in range(start, start + 100000)))
    lamp = os.path.join(ROOT, "examples", "neon-argon-lamp.csv")
    if not os.path.exists(files["small_cal"]):
        subprocess.run([os.path.join(BIN, "prismalux"), "identify", lamp, "--lines", "Ne,Ar", "--output",
                        files["small_cal"], "--force"], check=True, env=ENV, stdout=subprocess.DEVNULL)
    if not os.path.exists(files["cal"]):
        c = json.load(open(files["small_cal"]))
        line = c["lines"][0]
        # About 56 MB (a calibration file may have 64 MB).
        each = len(json.dumps(dict(line, position=18.0001, wavelength=5400.001))) + 2
        c["lines"] = [dict(line, position=18 + i * 1e-4, wavelength=5400 + i * 1e-3) for i in range(56000000 // each)]
        json.dump(c, open(files["cal"], "w"))
    files["lamp"] = lamp
    return files


def cases(prog, f):
    out = os.path.join(DATA, "sizes", "out")
    ident = [prog, "identify"]
    return [
        ("identify, 10^6-line list",
         ident + [f["lamp"], "--lines", f["list"], "--range", "5400-9300", "--output", out + ".cal", "--force"],
         ident + [f["flat"], "--lines", f["list"], "--range", "5400-9300", "--output", out + ".cal", "--force"]),
        ("identify, 10^7-pixel lamp",
         ident + [f["long"], "--lines", "Ne,Ar", "--range", "5400-9300", "--output", out + ".cal", "--force"],
         [prog, "apply", f["small_cal"], f["long"], "--output-dir", out]),
        ("apply, 56 MB calibration file",
         [prog, "apply", f["cal"], f["lamp"], "--output-dir", out, "--format", "csv", "--force"],
         [prog, "apply", f["cal"], os.path.join(DATA, "sizes", "not-there.csv"), "--output-dir", out]),
    ]


def run():
    f = make_inputs()
    builds = [("", os.path.join(BIN, "prismalux"))]
    if os.environ.get("OLD"):
        builds.append(("earlier build: ", os.environ["OLD"]))
    print("Large inputs: each operation against loading the same input (wall s, peak MB; ratio op/load)")
    for label, prog in builds:
        for name, op, load in cases(prog, f):
            samples = {"op": [], "load": []}
            times = paired(lambda: samples["op"].append(run_measured(op, True)) or samples["op"][-1][0],
                           lambda: samples["load"].append(run_measured(load)) or samples["load"][-1][0])
            t_ratio = [a / b for a, b in zip(times[0], times[1])]
            m_ratio = [a[1] / b[1] for a, b in zip(samples["op"], samples["load"])]
            t_med, m_med = statistics.median(t_ratio), statistics.median(m_ratio)
            verdict = "met" if t_med <= 3 and m_med <= 3 else "NOT MET"
            print(f"  {label}{name:<32} {statistics.median(times[0]):6.2f} s vs {statistics.median(times[1]):6.2f} s "
                  f"= {t_med:4.2f}x ({min(t_ratio):.2f}-{max(t_ratio):.2f});  "
                  f"{statistics.median(s[1] for s in samples['op']):6.0f} MB vs "
                  f"{statistics.median(s[1] for s in samples['load']):6.0f} MB = {m_med:4.2f}x "
                  f"({min(m_ratio):.2f}-{max(m_ratio):.2f})  target 3x: {verdict}")
