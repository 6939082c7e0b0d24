"""Plot window with 10^7 samples in three channels: prismaLux (offscreen Qt)
against matplotlib (Agg) drawing the same data; then one marker added, in
matplotlib both by a full redraw and by blitting (copy_from_bbox,
restore_region, draw_artist), as an interactive matplotlib tool would."""
import os
import subprocess

from compare import BIN, PAIRS, PY, show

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
full = time.perf_counter() - t
background = fig.canvas.copy_from_bbox(ax.bbox)
clicks = 40
t = time.perf_counter()
for k in range(clicks):
    marker = ax.axvline(1e5 + k * 2e5, color="r", linestyle="--", animated=True)
    fig.canvas.restore_region(background)
    ax.draw_artist(marker)
    fig.canvas.blit(ax.bbox)
    marker.remove()
blit = (time.perf_counter() - t) / clicks
print(first, full, blit)
'''


def run():
    print("\nPlot window, 10^7 samples x 3 channels (paired runs, each in a new process; medians)")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    first, redraw, mpl_first, mpl_full, mpl_blit = [], [], [], [], []
    for _ in range(max(5, PAIRS)):
        out = subprocess.run([os.path.join(BIN, "bench", "plot_bench")], check=True, capture_output=True,
                             text=True, env=env).stdout.split()
        first.append(float(out[1]))
        redraw.append(float(out[3]))
        f, full, blit = map(float, subprocess.run([PY, "-c", PEER], check=True, capture_output=True,
                                                  text=True).stdout.split())
        mpl_first.append(f)
        mpl_full.append(full)
        mpl_blit.append(blit)
    show("first frame vs matplotlib (target < 1 s, 20x)", first, mpl_first, 20)
    show("marker redraw vs matplotlib full redraw (20x)", redraw, mpl_full, 20, unit="ms")
    show("marker redraw vs matplotlib blitting", redraw, mpl_blit, 1, unit="ms")
