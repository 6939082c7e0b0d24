"""Fits: prismaLux (bench/fit_bench) against scipy.optimize.curve_fit and
numpy.polyfit on the same data."""
import json
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PEER = r'''
import math, timeit, numpy as np
from scipy.optimize import curve_fit
def gauss(x, amp, x0, sigma, a, b):
    return amp * np.exp(-(x - x0) ** 2 / (2 * sigma ** 2)) + a * x + b
out = {}
for n in (40, 2000):
    x = 1000.0 + np.arange(n)
    centre, sigma = 1000 + n / 2.0 + 0.3, (n / 12.0 if n > 100 else 3.5)
    y = gauss(x, -800, centre, sigma, -0.9, 3400) + 25 * np.sin(np.arange(n) * 12.9898)
    idx = list(range(10)) + list(range(n - 10, n))
    p0, p1 = np.polyfit(x[idx], y[idx], 1)
    yy = y - (p0 * x + p1); i = int(np.argmin(yy)); mean = x[i]
    start = [yy.min() - yy.max(), mean, math.sqrt(np.sum(y * (x - mean) ** 2) / np.sum(y)), p0, p1]
    f = lambda: curve_fit(gauss, x, y, p0=start)
    reps = 200 if n == 40 else 20
    out["BM_FitGauss/%d" % n] = min(timeit.repeat(f, number=reps, repeat=5)) / reps
for m, k in ((3, 2), (20, 1), (12, 5)):
    x = 1000 + 37.0 * np.arange(m)
    y = 3000 + 4.2 * x + 1.5e-4 * x * x + np.sin(np.arange(m))
    f = lambda: np.polyfit(x, y, k)
    out["BM_FitPolynomial/%d/%d" % (m, k)] = min(timeit.repeat(f, number=2000, repeat=5)) / 2000
print(__import__("json").dumps(out))
'''


def run():
    print("\nFits (time per fit; target 50x)")
    ours = json.loads(subprocess.run([os.path.join(ROOT, "build-bench", "bench", "fit_bench"),
                                      "--benchmark_format=json", "--benchmark_min_time=0.3"],
                                     check=True, capture_output=True, text=True).stdout)
    peer = json.loads(subprocess.run(["/usr/bin/python3", "-c", PEER], check=True, capture_output=True,
                                     text=True).stdout)
    for b in ours["benchmarks"]:
        t = b["real_time"] * {"us": 1e-6, "ns": 1e-9, "ms": 1e-3}[b["time_unit"]]
        name = b["name"]
        theirs = peer[name]
        what = "curve_fit" if "Gauss" in name else "polyfit"
        print(f"  {name:<28} {t * 1e6:9.1f} us  {what} {theirs * 1e6:9.1f} us  ratio {theirs / t:6.1f}x")
