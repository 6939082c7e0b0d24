"""Headers of many keywords: loading a FITS spectrum whose header holds
10 000 and 100 000 keywords and saving it as FITS (the keywords carried
over). Time must grow linearly with the keywords. Paired against astropy
opening the file and writing it anew."""
import os
import statistics
import subprocess
import time

from compare import BIN, DATA, paired, peer_once, show


def make(n, path):
    cards = ["SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    1",
             "NAXIS1  =                  200", "CDELT1  =                  2.0", "CRVAL1  =               4000.0"]
    # Valid cards: an 8-character keyword, then "= " in columns 9 and 10.
    cards += ["K%07d= %20d" % (i, i) for i in range(n)]
    header = "".join(c.ljust(80) for c in cards) + "END".ljust(80)
    header = header.ljust((len(header) + 2879) // 2880 * 2880)
    data = (b"\x3f\xc0\x00\x00" * 200).ljust(2880, b"\0")
    with open(path, "wb") as f:
        f.write(header.encode() + data)


def run():
    prog = os.path.join(BIN, "prismalux")
    print("\nFITS headers of many keywords: load and save as FITS (one process per run, medians)")
    times = {}
    for n in (10000, 100000):
        src = os.path.join(DATA, f"keys{n}.fits")
        if not os.path.exists(src):
            make(n, src)

        def ours(src=src):
            out = src.replace(".fits", "-spectrum.fits")
            if os.path.exists(out):
                os.remove(out)
            t = time.perf_counter()
            subprocess.run([prog, src], input=b"y\n4\nf\ny\n0\n", capture_output=True, check=True)
            return time.perf_counter() - t

        peer = peer_once("import astropy.io.fits as fits",
                         f"h = fits.open('keys{n}.fits'); h.writeto('keys{n}-astropy.fits', overwrite=True)")
        a, b = paired(ours, peer)
        times[n] = a
        show(f"{n} keywords vs astropy open+writeto", a, b)
    ratios = [y / x for x, y in zip(times[10000], times[100000])]
    med = statistics.median(ratios)
    print(f"  100 000 / 10 000 keywords, prismaLux time: ratio {med:.2f} (pairs {min(ratios):.2f}-{max(ratios):.2f})"
          f"  linear (<= 15): {'met' if med <= 15 else 'NOT MET'}")
