"""Fits: prismaLux (bench/fit_bench) against scipy.optimize.curve_fit and
numpy.polyfit on the same data, paired: in each round one run of every
benchmark on each side, each reporting its mean time per fit."""
import json
import os
import subprocess

from compare import BIN, PAIRS, PY, show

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
    reps = 400 if n == 40 else 40
    out["BM_FitGauss/%d" % n] = timeit.timeit(f, number=reps) / reps
for m, k in ((3, 2), (20, 1), (12, 5)):
    x = 1000 + 37.0 * np.arange(m)
    y = 3000 + 4.2 * x + 1.5e-4 * x * x + np.sin(np.arange(m))
    f = lambda: np.polyfit(x, y, k)
    out["BM_FitPolynomial/%d/%d" % (m, k)] = timeit.timeit(f, number=4000) / 4000
print(__import__("json").dumps(out))
'''

# The whole measurement of a region against curve_fit's single fit: 10x at
# 40 samples, 2x at 2000; polyfit 15x.
TARGETS = {"BM_Measure/40": 10, "BM_Measure/2000": 2, "BM_FitPolynomial": 15}


def run():
    print("\nFits (time per fit; paired rounds, medians)")
    ours, peer = {}, {}
    for _ in range(max(5, PAIRS)):
        o = json.loads(subprocess.run([os.path.join(BIN, "bench", "fit_bench"), "--benchmark_format=json",
                                       "--benchmark_min_time=0.2"], check=True, capture_output=True,
                                      text=True).stdout)
        for b in o["benchmarks"]:
            t = b["real_time"] * {"us": 1e-6, "ns": 1e-9, "ms": 1e-3}[b["time_unit"]]
            ours.setdefault(b["name"], []).append(t)
        for k, v in json.loads(subprocess.run([PY, "-c", PEER], check=True, capture_output=True,
                                              text=True).stdout).items():
            peer.setdefault(k, []).append(v)
    for name, times in ours.items():
        peer_name = name.replace("BM_Measure", "BM_FitGauss")
        if peer_name not in peer:
            continue
        what = "curve_fit" if "Gauss" in peer_name else "polyfit"
        target = next((v for k, v in TARGETS.items() if name.startswith(k)), None)  # none: for information
        show(f"{name} vs {what}", times, peer[peer_name], target, unit="us")
