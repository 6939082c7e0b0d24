"""Runs prismaLux's benchmarks and the Python peers on the same data and
prints the ratios. Called by bench/run, which builds build-bench/ first."""
import json
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build-bench")
DATA = os.environ.get("BENCH_DATA", os.path.join(ROOT, "bench", "data"))
PY = "/usr/bin/python3"


def best_of(n, fn):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def peer(code, repeat=3):
    """Seconds (best of `repeat`) and peak RSS of a Python snippet in a fresh interpreter."""
    script = (
        "import time, resource\n" + code.split("#--\n")[0] +
        "ts=[]\nfor _ in range(%d):\n    t=time.perf_counter()\n" % repeat +
        "".join("    " + l + "\n" for l in code.split("#--\n")[1].splitlines()) +
        "    ts.append(time.perf_counter()-t)\n"
        "print(min(ts), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss*1024)\n")
    out = subprocess.run([PY, "-c", script], check=True, capture_output=True, text=True, cwd=DATA).stdout.split()
    return float(out[0]), int(out[1])


def row(name, ours, theirs):
    print(f"  {name:<44} {ours:9.3f} s  {theirs:9.3f} s  ratio {theirs / ours:6.1f}x")


def bench_load():
    loader = os.path.join(BIN, "bench", "load_bench")
    if not os.path.exists(os.path.join(DATA, "wide.csv")):
        print("generating 10^7-row test files ...", flush=True)
        subprocess.run([loader, "--make-data", DATA], check=True)
    print("\nLoading text spectra (best of 3; prismaLux / peer)")
    for f, target, kwargs_pd, kwargs_np in (
        ("wide.csv", 3, "", "delimiter=',', skiprows=1"),
        ("narrow.dat", 2, "header=None", ""),
    ):
        size = os.path.getsize(os.path.join(DATA, f))
        runs = []
        for _ in range(3):
            out = subprocess.run([loader, "--peak", os.path.join(DATA, f)], check=True, capture_output=True,
                                 text=True).stdout.split()
            runs.append((float(out[0]), int(out[1]), int(out[2])))
        ours = min(r[0] for r in runs)
        table, peak = runs[0][1], max(r[2] for r in runs)
        pd_t, _ = peer("import pandas\n#--\npandas.read_csv('%s'%s)\n" % (f, ", " + kwargs_pd if kwargs_pd else ""))
        np_t, _ = peer("import numpy\n#--\nnumpy.loadtxt('%s'%s)\n" % (f, ", " + kwargs_np if kwargs_np else ""))
        print(f" {f}: {size / 1e6:.0f} MB, prismaLux {size / ours / 1e6:.0f} MB/s, "
              f"peak memory {peak / 2**20:.0f} MiB for a {table / 2**20:.0f} MiB table "
              f"(limit {1.1 * table / 2**20 + 64:.0f} MiB)")
        row("vs pandas.read_csv (target %dx)" % target, ours, pd_t)
        row("vs numpy.loadtxt (target %dx)" % target, ours, np_t)


def bench_startup():
    print("\nStart-up to the first menu and exit (best of 10 / best of 3)")
    example = os.path.join(ROOT, "examples", "vega-grating.csv")
    prog = os.path.join(BIN, "prismalux")
    env = dict(os.environ)
    ours = best_of(10, lambda: subprocess.run([prog, example], input=b"0\n", capture_output=True, check=True, env=env))
    theirs = best_of(3, lambda: subprocess.run(
        [PY, "-c", "import numpy, scipy.optimize, astropy.io.fits, matplotlib.pyplot"], check=True))
    row("vs python3 importing numpy/scipy/astropy/mpl (target 50x)", ours, theirs)


def main(which):
    benches = {"load": bench_load, "startup": bench_startup}
    for extra in ("plot", "fit", "write"):
        mod = os.path.join(ROOT, "bench", f"compare_{extra}.py")
        if os.path.exists(mod):
            sys.path.insert(0, os.path.join(ROOT, "bench"))
            benches[extra] = __import__(f"compare_{extra}").run
    for name, fn in benches.items():
        if which in ("all", name):
            fn()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "all")
