"""Automatic line identification: the synthetic lamp family's success rates
(bench/identify_family.cpp) and the times of bench/identify_bench.cpp.

No other program may be run here for identification, so the times are
absolute, checked against the targets (a 4096-px neon-argon lamp: 10 ms
with the range hint, 100 ms blind, medians). The range and blind runs are
measured in turn (Google Benchmark's random interleaving), 10 repetitions
each, and the median and the range over the repetitions are printed."""
import json
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build-bench", "bench")
# The family is drawn from (and identified with) the lists as they were on
# 2026-12-18, frozen: a change of the shipped lists does not move its figures.
ENV = dict(os.environ, PRISMALUX_LINES=os.path.join(ROOT, "bench", "data", "lines-frozen"))


def run():
    print("Line identification: the synthetic lamp family (50 lamps per list)")
    family = subprocess.run([os.path.join(BIN, "identify_family"), os.environ.get("FAMILY", "50")],
                            capture_output=True, text=True, env=ENV)
    for line in family.stdout.splitlines():
        if not line.startswith("    "):
            print("  " + line)
    out = subprocess.run([os.path.join(BIN, "identify_bench"), "--benchmark_repetitions=10",
                          "--benchmark_enable_random_interleaving=true", "--benchmark_format=json"],
                         capture_output=True, text=True, env=ENV, check=True).stdout
    runs = json.loads(out)["benchmarks"]
    refused = sorted({r["run_name"] for r in runs if r.get("error_occurred")})
    times, notes = {}, {}
    for r in runs:
        if r.get("run_type") == "iteration" and r["run_name"] not in refused:
            times.setdefault(r["run_name"], []).append(r["real_time"])
            notes[r["run_name"]] = ("" if r.get("identified", 1) else "  (not identified)") + \
                (f"  {int(r['lines'])} list lines" if "lines" in r else "")
    print("Line identification: times (ms), median and range of 10 repetitions")
    targets = {"BM_NeAr4096/range:1": 10, "BM_NeAr4096/range:0": 100}
    for name, t in sorted(times.items()):
        t = sorted(t)
        med = t[len(t) // 2] if len(t) % 2 else (t[len(t) // 2 - 1] + t[len(t) // 2]) / 2
        verdict = ""
        if name in targets:
            verdict = f"  target {targets[name]} ms: {'met' if med <= targets[name] else 'NOT MET'}"
        print(f"  {name:<36} {med:8.2f} ms  ({t[0]:.2f}-{t[-1]:.2f}){verdict}{notes.get(name, '')}")
    for name in refused:
        print(f"  {name:<36} not identified, so not timed")
    # Real arcs with their true wavelengths, where a development set lies
    # beside the project (ARCS names another folder): scored as the issue's
    # rules say, by scripts/measure-arcs.
    arcs = os.environ.get("ARCS", os.path.join(ROOT, "..", "shared", "arcs"))
    if os.path.isdir(arcs):
        print("Line identification: real arcs in " + os.path.abspath(arcs))
        measured = subprocess.run([os.path.join(ROOT, "scripts", "measure-arcs"), "--program",
                                   os.path.join(ROOT, "build-bench", "prismalux"), "--arcs", arcs],
                                  capture_output=True, text=True, env=ENV)
        for line in measured.stdout.splitlines():
            print("  " + line)
    if refused:
        raise SystemExit("identify benchmark failed: " + str(len(refused)) + " cases were not identified")
