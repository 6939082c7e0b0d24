"""Plot window with 10^7 samples in three channels: prismaLux (offscreen Qt)
against matplotlib (Agg) drawing the same data and one added vertical line."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PEER = r'''
import time, numpy as np, matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
n = 10**7
x = np.arange(n, dtype=float)
i = np.arange(n)
ys = [1000 + 500*np.sin(x*1e-5) + i % 97, 800 + 400*np.sin(x*2e-5) + i % 89, 600 + 300*np.sin(x*3e-5) + i % 83]
t = time.perf_counter()
fig, ax = plt.subplots(figsize=(9.6, 6.2), dpi=100)
for y, c in zip(ys, "rgb"):
    ax.plot(x, y, c)
fig.canvas.draw()
first = time.perf_counter() - t
t = time.perf_counter()
ax.axvline(4e6, color="r", linestyle="--")
fig.canvas.draw()
print(first, time.perf_counter() - t)
'''


def run():
    print("\nPlot window, 10^7 samples x 3 channels (target: first frame < 1 s, marker redraw < 5 ms, 20x)")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    out = subprocess.run([os.path.join(ROOT, "build-bench", "bench", "plot_bench")], check=True, capture_output=True,
                         text=True, env=env).stdout.split()
    first, redraw = float(out[1]), float(out[3])
    mpl_first, mpl_redraw = map(float, subprocess.run(["/usr/bin/python3", "-c", PEER], check=True,
                                                      capture_output=True, text=True).stdout.split())
    print(f"  first frame     {first:8.3f} s    matplotlib {mpl_first:8.3f} s   ratio {mpl_first / first:6.1f}x")
    print(f"  marker redraw   {redraw * 1e3:8.3f} ms   matplotlib {mpl_redraw * 1e3:8.1f} ms  "
          f"ratio {mpl_redraw / redraw:6.1f}x")
