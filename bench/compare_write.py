"""Writing CSV, text and FITS, and reading FITS: prismaLux (bench/write_bench)
against numpy.savetxt, pandas.DataFrame.to_csv and astropy.io.fits on the
10^7-row, 4-column table of wide.csv."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.environ.get("BENCH_DATA", os.path.join(ROOT, "bench", "data"))

PEER = r'''
import os, sys, time, numpy as np, pandas
from astropy.io import fits
d = pandas.read_csv("wide.csv").to_numpy()
head = "Wavelength(A),Intensity_in_channel_1,Intensity_in_channel_2,Intensity_in_channel_3"
def best(f, n=3):
    ts = []
    for _ in range(n):
        t = time.perf_counter(); f(); ts.append(time.perf_counter() - t)
    return min(ts)
def fresh(name):
    if os.path.exists(name): os.remove(name)
out = {}
def savetxt():
    fresh("np.csv"); np.savetxt("np.csv", d, fmt="%f", delimiter=",", header=head, comments="")
out["savetxt"] = best(savetxt, 1)
def to_csv():
    fresh("pd.csv"); pandas.DataFrame(d, columns=head.split(",")).to_csv("pd.csv", float_format="%f", index=False)
out["to_csv"] = best(to_csv, 1)
def fits_write():
    fresh("astro.fits")
    fits.HDUList([fits.PrimaryHDU(d[:, 1])] + [fits.ImageHDU(d[:, c]) for c in (2, 3)]).writeto("astro.fits")
out["fits_write"] = best(fits_write)
print(" ".join("%s=%r" % kv for kv in out.items()))
'''

# Reading as a program does when it starts on a file: once, in a new process.
PEER_READ = r'''
import time, numpy as np
from astropy.io import fits
t = time.perf_counter()
with fits.open("astro.fits", memmap=False) as f:
    chans = [h.data.astype(float) for h in f]
np.column_stack([np.arange(len(chans[0]), dtype=float)] + chans)
print(time.perf_counter() - t)
'''


def run():
    print("\nWriting and reading 10^7 rows x 4 columns (new files; best of 3 where repeated)")
    ours = {}
    for _ in range(3):
        out = subprocess.run([os.path.join(ROOT, "build-bench", "bench", "write_bench"), DATA], check=True,
                             capture_output=True, text=True).stdout.split("\n")
        for line in filter(None, out):
            k, v = line.split()[:2]
            ours[k] = min(ours.get(k, 1e9), float(v))
    peer = dict(kv.split("=") for kv in subprocess.run(["/usr/bin/python3", "-c", PEER], check=True, cwd=DATA,
                                                       capture_output=True, text=True).stdout.split())
    peer = {k: float(v) for k, v in peer.items()}
    bench = os.path.join(ROOT, "build-bench", "bench", "write_bench")
    ours["read_fits"] = min(float(subprocess.run([bench, "--read-fits", os.path.join(DATA, "out.fits")], check=True,
                                                 capture_output=True, text=True).stdout.split()[1]) for _ in range(3))
    peer["fits_read"] = min(float(subprocess.run(["/usr/bin/python3", "-c", PEER_READ], check=True, cwd=DATA,
                                                 capture_output=True, text=True).stdout) for _ in range(3))
    same = subprocess.run(["cmp", "-s", os.path.join(DATA, "out.csv"), os.path.join(DATA, "np.csv")]).returncode == 0
    size = os.path.getsize(os.path.join(DATA, "out.csv")) / 1e6
    print(f"  CSV  {ours['write_csv']:7.3f} s ({size / ours['write_csv']:.0f} MB/s)  numpy.savetxt "
          f"{peer['savetxt']:7.2f} s  ratio {peer['savetxt'] / ours['write_csv']:5.1f}x   pandas.to_csv "
          f"{peer['to_csv']:7.2f} s  ratio {peer['to_csv'] / ours['write_csv']:5.1f}x   "
          f"(target 5x; output {'byte-identical' if same else 'DIFFERENT'} to savetxt)")
    print(f"  text {ours['write_dat']:7.3f} s  ratio to numpy.savetxt {peer['savetxt'] / ours['write_dat']:5.1f}x")
    print(f"  FITS write {ours['write_fits']:7.3f} s  astropy {peer['fits_write']:7.3f} s  "
          f"ratio {peer['fits_write'] / ours['write_fits']:5.2f}x (target >= 1)")
    print(f"  FITS read  {ours['read_fits']:7.3f} s  astropy {peer['fits_read']:7.3f} s  "
          f"ratio {peer['fits_read'] / ours['read_fits']:5.2f}x (target >= 1; a new process each, best of 3)")
    for f in ("np.csv", "pd.csv", "astro.fits", "out.csv", "out.dat", "out.fits"):
        p = os.path.join(DATA, f)
        if os.path.exists(p):
            os.remove(p)
