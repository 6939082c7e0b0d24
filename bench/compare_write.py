"""Writing CSV, text and FITS, and reading FITS: prismaLux (bench/write_bench)
against numpy.savetxt, pandas.DataFrame.to_csv and astropy.io.fits on the
10^7-row, 4-column table of wide.csv.

Both sides hold the table in memory in a long-running process and write a
new file per command, in turn. prismaLux reports "Saved" only once the data
are on disk, so the peers' text files and the second FITS line are also
synchronised (os.fsync) before their clocks stop; the first FITS line
compares the writers alone, without synchronising either."""
import os

from compare import BIN, DATA, ONE_CORE, PY, Server, ensure_data, paired, run_seconds, show

PEER = r'''
import os, sys, time, numpy as np, pandas
from astropy.io import fits
d = pandas.read_csv("wide.csv").to_numpy()
head = "Wavelength(A),Intensity_in_channel_1,Intensity_in_channel_2,Intensity_in_channel_3"
def fresh(name):
    if os.path.exists(name): os.remove(name)
def synced(name, write):
    fresh(name)
    with open(name, "wb") as f:
        write(f); f.flush(); os.fsync(f.fileno())
def hdus():
    return fits.HDUList([fits.PrimaryHDU(d[:, 1])] + [fits.ImageHDU(d[:, c]) for c in (2, 3)])
ops = {
    "csv": lambda: synced("np.csv", lambda f: np.savetxt(f, d, fmt="%f", delimiter=",", header=head, comments="")),
    "csv-pandas": lambda: synced("pd.csv", lambda f: pandas.DataFrame(d, columns=head.split(",")).to_csv(
        f, float_format="%f", index=False)),
    "dat": lambda: synced("np.dat", lambda f: np.savetxt(f, d, fmt="%f", delimiter="     ",
        header="Wavelength (A)     Intensity in channel 1     Intensity in channel 2     Intensity in channel 3",
        comments="# ")),
    "fits": lambda: (fresh("astro.fits"), hdus().writeto("astro.fits")),
    "fits-sync": lambda: synced("astro.fits", lambda f: hdus().writeto(f)),
}
print("ready", flush=True)
for line in sys.stdin:
    t = time.perf_counter(); ops[line.strip()](); print(time.perf_counter() - t, flush=True)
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
    print("\nWriting and reading 10^7 rows x 4 columns (new files; paired, medians)")
    ensure_data()
    bench = os.path.join(BIN, "bench", "write_bench")
    ours = Server([bench, "--serve", DATA])
    peer = Server([PY, "-c", PEER], cwd=DATA)
    try:
        a, b, c = paired(ours("csv"), peer("csv"), peer("csv-pandas"))
        same = open(os.path.join(DATA, "out.csv"), "rb").read() == open(os.path.join(DATA, "np.csv"), "rb").read()
        size = os.path.getsize(os.path.join(DATA, "out.csv")) / 1e6
        print(f"  CSV: {size:.0f} MB, output {'byte-identical' if same else 'DIFFERENT'} to numpy.savetxt")
        show("CSV vs numpy.savetxt (fsync)", a, b, 5)
        show("CSV vs pandas.to_csv (fsync)", a, c, 5)
        # The CSV writer uses two threads, the peers one: the same on one core.
        ours_one, peer_one = Server(ONE_CORE + [bench, "--serve", DATA]), Server(ONE_CORE + [PY, "-c", PEER], cwd=DATA)
        try:
            a1, b1 = paired(ours_one("csv"), peer_one("csv"))
            show("CSV vs numpy.savetxt, both on one core (taskset -c 0)", a1, b1, 5)
        finally:
            ours_one.close()
            peer_one.close()
        a, b = paired(ours("dat"), peer("dat"))
        same = open(os.path.join(DATA, "out.dat"), "rb").read() == open(os.path.join(DATA, "np.dat"), "rb").read()
        print(f"  text: output {'byte-identical' if same else 'DIFFERENT'} to numpy.savetxt")
        show("text vs numpy.savetxt, same layout (fsync)", a, b, 5)
        a, b = paired(ours("fits-writer"), peer("fits"))
        show("FITS writer vs astropy writeto", a, b, 1)
        a, b = paired(ours("fits"), peer("fits-sync"))
        show("FITS save (on disk) vs astropy writeto + fsync", a, b, 1)
    finally:
        ours.close()
        peer.close()
    a, b = paired(lambda: run_seconds([bench, "--read-fits", os.path.join(DATA, "out.fits")]),
                  lambda: run_seconds([PY, "-c", PEER_READ], cwd=DATA))
    show("FITS read, new process each", a, b, 1)
    for f in ("np.csv", "pd.csv", "np.dat", "astro.fits", "out.csv", "out.dat", "out.fits"):
        p = os.path.join(DATA, f)
        if os.path.exists(p):
            os.remove(p)
