#!/usr/bin/python3
"""Reference values for the line-profile and polynomial fits, computed with
scipy.optimize.curve_fit and numpy.polyfit (Debian's python3-scipy and
python3-numpy). Writes fits.txt beside this script; the C++ tests read it.

The initial guesses are derived here independently, by the same recipe the
program uses: continuum from the first and last ten samples, height and
position from the largest (peak) or smallest (dip) residual, width from the
intensity-weighted spread about that position.

Run: /usr/bin/python3 tests/calibration/reference/make_reference.py
"""
import os
import warnings

import numpy as np
from scipy.optimize import curve_fit

warnings.simplefilter("ignore")
rng = np.random.default_rng(20261215)


def gauss(x, amp, x0, sigma, a, b):
    return amp * np.exp(-(x - x0) ** 2 / (2 * sigma ** 2)) + a * x + b


def guesses(x, y, sgn):
    n = len(x)
    idx = list(range(10)) + list(range(n - 10, n))
    p0, p1 = np.polyfit(x[idx], y[idx], 1)
    yy = y - (p0 * x + p1)
    if sgn > 0:
        amp, i = yy.max() - yy.min(), int(np.argmax(yy))
    else:
        amp, i = yy.min() - yy.max(), int(np.argmin(yy))
    mean = x[i]
    with np.errstate(all="ignore"):
        sigma = np.sqrt(np.sum(y * (x - mean) ** 2) / np.sum(y))
    return [amp, mean, sigma, p0, p1]


def fit(x, y, sgn):
    start = guesses(x, y, sgn)
    if not np.all(np.isfinite(start)):
        return start, None  # no fit from undefined guesses
    try:
        params, _ = curve_fit(gauss, x, y, p0=start)
    except RuntimeError:
        return start, None
    return start, list(params)


def line(n, centre, sigma, amp, slope, level, noise, x0=0.0, step=1.0):
    x = x0 + step * np.arange(n, dtype=float)
    y = gauss(x, amp, centre, sigma, slope, level) + noise * rng.standard_normal(n)
    return x, y


def fmt(v):
    return " ".join(repr(float(t)) for t in v)


cases = [
    ("peak on a sloping continuum", 1, *line(40, 118.3, 2.6, 5000, 0.8, 60, 100, x0=100)),
    ("dip on a sloping continuum", -1, *line(60, 1231.7, 4.1, -900, -1.5, 3000, 18, x0=1200)),
    ("15-sample peak", 1, *line(15, 57.2, 1.8, 800, 0.3, 100, 16, x0=50)),
    ("broad dip over 2000 samples", -1, *line(2000, 1013.4, 120, -500, 0.01, 2000, 10)),
    ("zeroth order, 12 samples", 1, *line(12, 105.6, 1.2, 4000, 0, 50, 40, x0=100)),
    ("dip in fractional positions", -1, *line(80, 4861.5, 6.0, -300, 0.02, 900, 6, x0=4800, step=0.85)),
]
x, y = line(50, 620.0, 3.0, -400, 0.0, 1500, 8, x0=600)
cases.append(("decreasing x", -1, x[::-1].copy(), y[::-1].copy()))
# Hard cases: the verdict must agree as well.
cases.append(("noise only", 1, *line(30, 15, 3, 0, 0, 100, 5)))
x = np.arange(20, dtype=float)
cases.append(("step", 1, x, np.where(x < 10, 10.0, 30.0)))
cases.append(("zeros", 1, x, np.zeros(20)))

# A region whose peak guesses are undefined while the dip guesses are not:
# the retry with the opposite sign is the one that fits.
for attempt in range(20000):
    x = np.arange(20, dtype=float)
    y = rng.normal(0, 1, 20) + np.where(x < 10, -1.0, 1.5)
    s_peak, r_peak = fit(x, y, 1)
    s_dip, r_dip = fit(x, y, -1)
    if not np.isfinite(s_peak[2]) and r_dip is not None:
        cases.append(("retry", 1, x, y))
        break

lines = ["# written by make_reference.py: scipy %s, numpy %s" % (__import__("scipy").__version__, np.__version__)]
for name, sgn, x, y in cases:
    lines.append("gauss %s" % name.replace(" ", "_"))
    lines.append("x " + fmt(x))
    lines.append("y " + fmt(y))
    for s in (sgn, -sgn):
        start, params = fit(x, y, s)
        lines.append("sgn %d" % s)
        lines.append("start " + fmt(start))
        lines.append("result " + ("fail" if params is None else "ok " + fmt(params)))

poly_cases = [
    ("three lines, order 2", [1012.3, 1234.9, 1610.2], [4101.7, 4861.3, 6562.8], 2),
    ("four lines, order 1", [1012.3, 1110.0, 1234.9, 1610.2], [4101.7, 4340.5, 4861.3, 6562.8], 1),
    ("four lines, order 2", [1012.3, 1110.0, 1234.9, 1610.2], [4101.7, 4340.5, 4861.3, 6562.8], 2),
    ("one line, order 0", [1234.9], [4861.3], 0),
    ("eleven points, order 9", list(np.linspace(100, 3900, 11)), list(3000 + 2.1 * np.linspace(100, 3900, 11) +
                                                                       1e-4 * np.linspace(100, 3900, 11) ** 2 +
                                                                       rng.normal(0, 0.5, 11)), 9),
    ("repeated points", [10.0, 10.0, 20.0, 30.0, 30.0], [1.0, 1.2, 2.0, 3.1, 2.9], 1),
    ("two equal positions, order 1", [5.0, 5.0], [1.0, 2.0], 1),
]
for name, x, y, k in poly_cases:
    x, y = np.array(x), np.array(y)
    coef, res, rank, _, _ = np.polyfit(x, y, k, full=True)
    lines.append("poly %s" % name.replace(" ", "_").replace(",", ""))
    lines.append("order %d" % k)
    lines.append("x " + fmt(x))
    lines.append("y " + fmt(y))
    lines.append("coef " + fmt(coef))
    lines.append("rss " + (repr(float(res[0])) if len(res) else "none"))

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fits.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
