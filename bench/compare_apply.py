"""A night of spectra: `prismalux apply --jobs 2` on 2000 CSV spectra of
4096 px (FITS out, and CSV out), against a Python script doing the same file
after file with numpy and astropy (loadtxt, polyval, interp onto the even
grid of CDELT1, writeto; or savetxt). Both outputs of one file are compared.

Like with like: prismaLux reports a file only once it is on disk, so the
peer synchronises every file it writes (os.fsync); a second pair runs both
on a tmpfs, where synchronising costs nothing. The peer's interpreter
start-up and imports are not counted; prismaLux's whole process is. Peak
memory of prismaLux for 2000 files is compared with that for 200."""
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from compare import BIN, DATA, PY, paired, show

FILES, PIXELS = 2000, 4096

CAL = ('{"format": "prismaLux calibration", "version": 1, "relation": {"kind": "polynomial", '
       '"coefficients": [1.5e-05, 1.45, 3800.0], "x0": 0.0, "scale": 1.0, "shift": 0.0}, '
       '"range": {"min": 0, "max": 4095}, "source": {"file": "lamp.fits", "rows": 4096, "channels": 1}, '
       '"history": "polynomial of order 2 (mode 4)"}')

PEER = r'''
import os, sys, time, glob, numpy as np
from astropy.io import fits
src, out, fmt, sync = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
coef = [1.5e-05, 1.45, 3800.0]
files = sorted(glob.glob(os.path.join(src, "*.csv")))
t = time.perf_counter()
for name in files:
    d = np.loadtxt(name, delimiter=",", skiprows=1)
    w = np.polyval(coef, d[:, 0])
    base = os.path.join(out, os.path.basename(name)[:-4] + "-spectrum")
    if fmt == "fits":
        # A linear CDELT1 for a quadratic relation: the flux resampled onto
        # that even grid, as prismaLux does.
        step = (w[-1] - w[0]) / (len(w) - 1)
        h = fits.PrimaryHDU(np.interp(w[0] + step * np.arange(len(w)), w, d[:, 1]))
        h.header["CTYPE1"] = "Wavelength"; h.header["CUNIT1"] = "Angstrom"
        h.header["CDELT1"] = step; h.header["CRPIX1"] = 1; h.header["CRVAL1"] = w[0]
        with open(base + ".fits", "wb") as f:
            h.writeto(f)
            if sync: f.flush(); os.fsync(f.fileno())
    else:
        with open(base + ".csv", "wb") as f:
            np.savetxt(f, np.column_stack([w, d[:, 1]]), fmt="%f", delimiter=",",
                       header="Wavelength(A),Intensity", comments="")
            if sync: f.flush(); os.fsync(f.fileno())
print(time.perf_counter() - t)
'''


def make_spectra(folder, count):
    os.makedirs(folder, exist_ok=True)
    rows = "".join("%d,%.3f\n" % (i, 1000 + 500 * ((i * 2654435761) % 997) / 997) for i in range(PIXELS))
    for k in range(count):
        path = os.path.join(folder, "s%04d.csv" % k)
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write("pixel,flux\n" + rows)


CHECK = r'''
import sys, numpy as np
from astropy.io import fits
ours, peer, fmt = sys.argv[1:4]
if fmt == "fits":
    a, b = fits.open(ours)[0], fits.open(peer)[0]
    axis = lambda h: (h.header["CRVAL1"], h.header["CDELT1"])
    same_axis = np.allclose(axis(a), axis(b), rtol=1e-9, atol=1e-9)
    x, y = a.data.astype(float), b.data.astype(float)
else:
    x, y = np.loadtxt(ours, delimiter=",", skiprows=1)[:, :2], np.loadtxt(peer, delimiter=",", skiprows=1)
    same_axis = True
worst = float(np.max(np.abs(x - y))) if x.shape == y.shape else float("inf")
print(same_axis and x.shape == y.shape and np.allclose(x, y, rtol=1e-5, atol=1e-3), worst)
'''


def agree(prog, cal, first, peer_out, fmt, root):
    """Fails the benchmark when prismaLux's output of the first file and the
    peer's differ (the peer's folder holds its last run)."""
    mine = os.path.join(root, "check")
    shutil.rmtree(mine, ignore_errors=True)
    subprocess.run([prog, "apply", cal, first, "--format", fmt, "--output-dir", mine], check=True, capture_output=True)
    name = os.path.basename(first)[:-4] + "-spectrum." + fmt
    r = subprocess.run([PY, "-c", CHECK, os.path.join(mine, name), os.path.join(peer_out, name), fmt],
                       check=True, capture_output=True, text=True).stdout.split()
    print(f"    outputs of {name}: {'agree' if r[0] == 'True' else 'DIFFER'} (largest difference {float(r[1]):.3g})")
    if r[0] != "True":
        raise SystemExit(f"apply benchmark: prismaLux and the peer wrote different {fmt} for {name}")


def run():
    prog = os.path.join(BIN, "prismalux")
    print(f"\nA night of spectra: apply to {FILES} CSV spectra of {PIXELS} px, --jobs 2 (one run = the whole batch)")
    for where in ("disk", "tmpfs"):
        root = tempfile.mkdtemp(dir=DATA if where == "disk" else "/dev/shm")
        try:
            src = os.path.join(root, "in")
            make_spectra(src, FILES)
            cal = os.path.join(root, "lamp.cal")
            with open(cal, "w") as f:
                f.write(CAL)
            inputs = sorted(os.path.join(src, n) for n in os.listdir(src))
            for fmt in ("fits", "csv"):
                out = os.path.join(root, "out")

                def ours():
                    shutil.rmtree(out, ignore_errors=True)
                    t = time.perf_counter()
                    subprocess.run([prog, "apply", cal, *inputs, "--format", fmt, "--jobs", "2", "--output-dir", out],
                                   check=True, capture_output=True)
                    return time.perf_counter() - t

                def peer():
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    r = subprocess.run([PY, "-c", PEER, src, out, fmt, "1" if where == "disk" else "0"], check=True,
                                       capture_output=True, text=True)
                    return float(r.stdout.split()[0])

                a, b = paired(ours, peer)
                agree(prog, cal, inputs[0], out, fmt, root)
                show(f"{fmt.upper()} out, on {where}{' (both sync)' if where == 'disk' else ' (no syncs)'} vs numpy+astropy",
                     a, b, 20)
                print(f"    prismaLux {FILES / statistics.median(a):.0f} spectra/s, "
                      f"peer {FILES / statistics.median(b):.0f} spectra/s")
            if where == "disk":
                peaks = {}
                for count in (200, FILES):
                    out = os.path.join(root, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    r = subprocess.run(["/usr/bin/time", "-f", "%M", prog, "apply", cal, *inputs[:count], "--jobs", "2",
                                        "--output-dir", out], check=True, capture_output=True, text=True)
                    peaks[count] = int(r.stderr.strip().splitlines()[-1])
                ratio = peaks[FILES] / peaks[200]
                print(f"  peak memory: {peaks[200] / 1024:.1f} MiB for 200 files, {peaks[FILES] / 1024:.1f} MiB for "
                      f"{FILES}: ratio {ratio:.3f} (within 10 %: {'met' if ratio <= 1.10 else 'NOT MET'})")
        finally:
            shutil.rmtree(root, ignore_errors=True)
