"""A camera frame: `prismalux extract` on a 4096 x 4096 16-bit FITS frame (a
tilted, curved trace on a sky with photon and read noise), one thread,
against a vectorised numpy script doing the same steps: the trace's centre
in bins of 16 columns and a polynomial through them, the background as each
column's median of the same two bands, the sum over the aperture; and the
profile-weighted (optimal) extraction with the same clipping. Wall time of
the whole process on our side (reading the file included); the peer's from
before it reads the file to after it writes its result (its interpreter's
start-up and imports not counted). Peak memory of both."""
import os
import shutil
import subprocess
import tempfile
import time

from compare import BIN, DATA, PY, ONE_CORE, paired, show

SIZE = 4096

MAKE = r'''
import sys, numpy as np
from astropy.io import fits
from scipy.special import erf
n = int(sys.argv[2]); rng = np.random.default_rng(7)
x = np.arange(n); mid = (n - 1) / 2; t = (x - mid) / mid
centre = n / 2 + np.tan(np.radians(2)) * (x - mid) - 3 * (1 - t * t)
flux = 40000 * (1 + 0.3 * np.sin(x / 300.0))
y = np.arange(n)[:, None]
s = 2.5 * np.sqrt(2)
img = 500 + flux * 0.5 * (erf((y - centre + 0.5) / s) - erf((y - centre - 0.5) / s))
img = rng.poisson(img * 1.5) / 1.5 + rng.normal(0, 5, img.shape)
h = fits.PrimaryHDU(np.clip(np.round(img), 0, 65535).astype(np.uint16))
h.header["GAIN"] = 1.5
h.writeto(sys.argv[1], overwrite=True)
'''

PEER = r'''
import sys, time, numpy as np
from astropy.io import fits
src, out, optimal = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
t0 = time.perf_counter()
d = fits.getdata(src).astype(np.float32)
ny, nx = d.shape
gain = 1.5
# The trace: in bins of 16 columns, the centroid within 3 widths of the
# brightest row, then a polynomial of order 2.
b = 16
bins = d[:, : nx // b * b].reshape(ny, nx // b, b).sum(axis=2)
peak = np.argmax(np.median(bins, axis=1))
rows = np.arange(ny)[:, None]
c = np.full(bins.shape[1], float(peak))
for _ in range(5):
    w = (np.abs(rows - c) <= 7.5)
    base = np.median(bins, axis=0)
    v = (bins - base) * w
    c = (v * rows).sum(axis=0) / v.sum(axis=0)
xb = np.arange(bins.shape[1]) * b + (b - 1) / 2
coef = np.polyfit(xb, c, 2)
cx = np.polyval(coef, np.arange(nx))
# Background: each column's median of two bands 5-25 px beside the aperture.
off = np.concatenate([np.arange(-35, -14), np.arange(15, 36)])
idx = np.clip(np.round(cx)[None, :].astype(int) + off[:, None], 0, ny - 1)
band = np.take_along_axis(d, idx, axis=0)
bg = np.median(band, axis=0)
var_bg = (1.4826 * np.median(np.abs(band - bg), axis=0)) ** 2
ap = np.arange(-10, 11)
aidx = np.clip(np.round(cx)[None, :].astype(int) + ap[:, None], 0, ny - 1)
pix = np.take_along_axis(d, aidx, axis=0) - bg
flux = pix.sum(axis=0)
if optimal:
    dy = aidx - cx[None, :]
    P = np.exp(-0.5 * (dy / 2.5) ** 2); P /= P.sum(axis=0)
    mask = np.ones_like(P, dtype=bool)
    f = flux.copy()
    for _ in range(5):
        V = var_bg + np.maximum(f * P, 0) / gain
        f = (mask * P * pix / V).sum(axis=0) / (mask * P * P / V).sum(axis=0)
        z = (pix - f * P) ** 2 / V
        z[~mask] = 0
        worst = np.argmax(z, axis=0)
        bad = z[worst, np.arange(nx)] > 25
        mask[worst[bad], np.arange(nx)[bad]] = False
    flux = f
fits.PrimaryHDU(flux).writeto(out, overwrite=True)
print(time.perf_counter() - t0)
'''


def run():
    prog = os.path.join(BIN, "prismalux")
    root = tempfile.mkdtemp(dir=DATA)
    try:
        frame = os.path.join(root, "frame.fits")
        subprocess.run([PY, "-c", MAKE, frame, str(SIZE)], check=True)
        print(f"\nA camera frame: extract from a {SIZE} x {SIZE} 16-bit FITS frame, one thread, wall time")
        targets = {False: 5, True: 3}
        for optimal in (False, True):
            out = os.path.join(root, "out")
            extra = ["--optimal"] if optimal else []

            def ours():
                shutil.rmtree(out, ignore_errors=True)
                t = time.perf_counter()
                subprocess.run(ONE_CORE + [prog, "extract", frame, "--jobs", "1", "--output-dir", out, *extra],
                               check=True, capture_output=True)
                return time.perf_counter() - t

            def peer():
                r = subprocess.run(ONE_CORE + [PY, "-c", PEER, frame, os.path.join(root, "peer.fits"), "1" if optimal else "0"],
                                   check=True, capture_output=True, text=True)
                return float(r.stdout.split()[0])

            a, b = paired(ours, peer)
            show(("optimal" if optimal else "sum") + " vs numpy (one core)", a, b, targets[optimal])
            peaks = []
            for cmd in ([prog, "extract", frame, "--jobs", "1", "--force", "--output-dir", out, *extra],
                        [PY, "-c", PEER, frame, os.path.join(root, "peer.fits"), "1" if optimal else "0"]):
                r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, check=True, capture_output=True, text=True)
                peaks.append(int(r.stderr.strip().splitlines()[-1]))
            print(f"    peak memory: prismaLux {peaks[0] / 1024:.0f} MiB, numpy {peaks[1] / 1024:.0f} MiB "
                  f"({'met' if peaks[0] <= peaks[1] else 'NOT MET'}: at most the script's)")
    finally:
        shutil.rmtree(root, ignore_errors=True)
