"""Runs prismaLux's benchmarks and the Python peers on the same data and
prints the ratios. Called by bench/run, which builds build-bench/ first.

Every comparison is paired: prismaLux and the peer are measured in turn
(A B A B ...), at least PAIRS times, each the same way (one run = one
operation, timed inside the program that does it); the medians of both and
the ratio peer/prismaLux of every pair are printed, the ratio as its median
and its range over the pairs."""
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build-bench")
DATA = os.environ.get("BENCH_DATA", os.path.join(ROOT, "bench", "data"))
PY = "/usr/bin/python3"
PAIRS = int(os.environ.get("PAIRS", "5"))


def paired(ours, *peers, pairs=None):
    """Calls ours() and every peer in turn, `pairs` rounds; each returns seconds.
    Returns the list of times of ours and of each peer."""
    rounds = max(5, pairs or PAIRS)
    times = [[] for _ in range(1 + len(peers))]
    for _ in range(rounds):
        for k, fn in enumerate((ours,) + peers):
            times[k].append(fn())
    return times


def show(name, ours, theirs, target=None, unit="s"):
    """One line: medians, and the ratio theirs/ours pair by pair (median, min-max)."""
    scale = {"s": 1, "ms": 1e3, "us": 1e6}[unit]
    ratios = [b / a for a, b in zip(ours, theirs)]
    med = statistics.median(ratios)
    verdict = ""
    if target is not None:
        verdict = f"  target {target:g}x: {'met' if med >= target else 'NOT MET'}"
    print(f"  {name:<46} {statistics.median(ours) * scale:9.3f} {unit:<2} {statistics.median(theirs) * scale:9.3f} "
          f"{unit:<2} ratio {med:6.2f}x (pairs {min(ratios):.2f}-{max(ratios):.2f}x, n={len(ratios)}){verdict}")
    return med


def run_seconds(cmd, **kw):
    """Runs a command that prints the seconds of its operation as its first word."""
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout.split()
    return float(out[0])


ONE_CORE = ["taskset", "-c", "0"]


def peer_once(setup, op, one_core=False):
    """A Python snippet in a fresh interpreter: `setup` untimed, then `op` timed once."""
    script = ("import time\n" + setup + "\nt=time.perf_counter()\n" + op +
              "\nprint(time.perf_counter()-t)\n")
    return lambda: run_seconds(ONE_CORE * one_core + [PY, "-c", script], cwd=DATA)


class Server:
    """A process that, per command line, does one operation and prints its seconds."""

    def __init__(self, cmd, **kw):
        self.p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, **kw)
        ready = self.p.stdout.readline()
        if not ready.startswith("ready"):
            raise RuntimeError("server did not start: " + " ".join(cmd))

    def __call__(self, command):
        return lambda: self.ask(command)

    def ask(self, command):
        self.p.stdin.write(command + "\n")
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError("server ended at " + command)
        return float(line.split()[0])

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def ensure_data():
    """The 10^7-row test files, made once."""
    if not os.path.exists(os.path.join(DATA, "wide.csv")):
        print("generating 10^7-row test files ...", flush=True)
        subprocess.run([os.path.join(BIN, "bench", "load_bench"), "--make-data", DATA], check=True)


def bench_load():
    loader = os.path.join(BIN, "bench", "load_bench")
    ensure_data()
    cr = os.path.join(DATA, "wide_cr.csv")
    if not os.path.exists(cr):
        # In pieces: a large Python process would lend its peak memory to the
        # programs it starts (ru_maxrss is inherited through fork).
        with open(os.path.join(DATA, "wide.csv"), "rb") as f, open(cr, "wb") as g:
            for piece in iter(lambda: f.read(1 << 24), b""):
                g.write(piece.replace(b"\n", b"\r"))
    print(f"\nLoading text spectra ({PAIRS} pairs, one load per run, each in a new process; medians)")
    peaks = {}

    def ours(f, one_core=False):
        def once():
            out = subprocess.run(ONE_CORE * one_core + [loader, "--peak", os.path.join(DATA, f)], check=True,
                                 capture_output=True, text=True).stdout.split()
            peaks[f] = (int(out[1]), max(peaks.get(f, (0, 0))[1], int(out[2])))
            return float(out[0])
        return once

    for f, target, kwargs_pd, kwargs_np in (
        ("wide.csv", 3, "", "delimiter=',', skiprows=1"),
        ("narrow.dat", 2, "header=None", ""),
    ):
        size = os.path.getsize(os.path.join(DATA, f))
        pd = peer_once("import pandas", "pandas.read_csv('%s'%s)" % (f, ", " + kwargs_pd if kwargs_pd else ""))
        np_ = peer_once("import numpy", "numpy.loadtxt('%s'%s)" % (f, ", " + kwargs_np if kwargs_np else ""))
        a, b, c = paired(ours(f), pd, np_)
        table, peak = peaks[f]
        # The loader uses two threads, the peers one: the same on one core.
        a1, c1 = paired(ours(f, one_core=True), peer_once("import numpy", "numpy.loadtxt('%s'%s)" % (
            f, ", " + kwargs_np if kwargs_np else ""), one_core=True))
        print(f" {f}: {size / 1e6:.0f} MB, prismaLux {size / statistics.median(a) / 1e6:.0f} MB/s, "
              f"peak memory {peak / 2**20:.0f} MiB for a {table / 2**20:.0f} MiB table "
              f"(limit {1.1 * table / 2**20 + 64:.0f} MiB: {'met' if peak <= 1.1 * table + 64 * 2**20 else 'NOT MET'})")
        show("vs pandas.read_csv", a, b, target)
        show("vs numpy.loadtxt", a, c, target)
        show("vs numpy.loadtxt, both on one core (taskset -c 0)", a1, c1, target)
    print(" wide_cr.csv: the same file with CR line ends")
    lf, crt = paired(ours("wide.csv"), ours("wide_cr.csv"))
    ratios = [y / x for x, y in zip(lf, crt)]
    print(f"  CR-only / LF time{'':<29} {statistics.median(crt):9.3f} s  {statistics.median(lf):9.3f} s  "
          f"ratio {statistics.median(ratios):6.2f} (pairs {min(ratios):.2f}-{max(ratios):.2f}, n={len(ratios)})  "
          f"target <= 1.5: {'met' if statistics.median(ratios) <= 1.5 else 'NOT MET'}")


def bench_startup():
    print(f"\nStart-up with a spectrum: load the example and exit (one start per run, {max(PAIRS, 10)} pairs)")
    example = os.path.join(ROOT, "examples", "vega-grating.csv")
    prog = os.path.join(BIN, "prismalux")
    # The same work on both sides: a new process that reads the example and
    # ends (prismaLux: to its first menu; the peer: numpy.loadtxt).
    ours = lambda: run_seconds([PY, "-c", (
        "import subprocess,sys,time\nt=time.perf_counter()\n"
        "subprocess.run([%r,%r],input=b'0\\n',capture_output=True,check=True)\nprint(time.perf_counter()-t)")
        % (prog, example)])
    load = "import numpy; numpy.loadtxt(%r, delimiter=',', skiprows=1)" % example
    theirs = lambda: run_seconds([PY, "-c", (
        "import subprocess,sys,time\nt=time.perf_counter()\n"
        "subprocess.run([%r,'-c',%r],check=True)\n"
        "print(time.perf_counter()-t)") % (PY, load)])
    a, b = paired(ours, theirs, pairs=max(PAIRS, 10))
    show("vs python3 + numpy.loadtxt of the same file", a, b, 50, unit="ms")


def main(which):
    benches = {"load": bench_load, "startup": bench_startup}
    sys.path.insert(0, os.path.join(ROOT, "bench"))
    for extra in ("plot", "fit", "write", "headers", "apply", "identify", "extract", "sizes"):
        if os.path.exists(os.path.join(ROOT, "bench", f"compare_{extra}.py")):
            benches[extra] = __import__(f"compare_{extra}").run
    for name, fn in benches.items():
        if which in ("all", name):
            fn()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "all")
