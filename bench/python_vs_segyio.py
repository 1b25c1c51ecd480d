"""In-process reads: the zemio package with one open volume against segyio
with one open, memory-mapped handle on a SEG-Y copy of the same traces.

Run by python_vs_segyio.sh, which prepares the files and PYTHONPATH."""
import argparse
import random
import statistics
import sys
import time

import numpy as np
import segyio

import zemio

# 16-bit samples come back within this fraction of the largest amplitude.
TOLERANCE = 1e-3
# Distinct lines each kind cycles through; each is read once before the
# timing, so that both sides answer from warm caches.
DISTINCT = {"time slice": 1, "inline": 8, "crossline": 8}
TARGETS = {"time slice": 3, "inline": 10}


def timed(read):
    start = time.perf_counter()
    read()
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--volume", required=True)
    p.add_argument("--segy", required=True)
    p.add_argument("--time", type=int, required=True, help="the time slice, milliseconds")
    p.add_argument("--reps", type=int, default=50)
    a = p.parse_args()

    f = segyio.open(a.segy, iline=189, xline=193)
    f.mmap()
    volume = zemio.open(a.volume)
    ilines, xlines = [int(v) for v in f.ilines], [int(v) for v in f.xlines]
    ns = len(f.samples)
    k = int(round((a.time - float(f.samples[0])) / float(f.samples[1] - f.samples[0])))
    rng = random.Random(12)

    # kind: (targets, zemio read, segyio read, traces, samples per trace).
    # segyio's reads return samples alone, and so do zemio's (headers=False);
    # the "+ headers" kinds show what the SU headers of every trace add.
    def mine(query, headers=False):
        return lambda v: volume.read(query % v, headers=headers).samples

    time_slice = ([a.time], lambda t: f.depth_slice[k], len(ilines) * len(xlines), 1)
    inline = (rng.sample(ilines, DISTINCT["inline"]), lambda il: f.iline[il], len(xlines), ns)
    kinds = {
        "time slice": (time_slice[0], mine("time:%d"), *time_slice[1:]),
        "inline": (inline[0], mine("il:%d"), *inline[1:]),
        "crossline": (rng.sample(xlines, DISTINCT["crossline"]), mine("cl:%d+il:*"),
                      lambda xl: f.xline[xl], len(ilines), ns),
        "time slice + headers": (time_slice[0], mine("time:%d", True), *time_slice[1:]),
        "inline + headers": (inline[0], mine("il:%d", True), *inline[1:]),
    }
    results = {}
    for kind, (targets, mine, peer, traces, samples) in kinds.items():
        for target in targets:
            got = mine(target)
            theirs = np.asarray(peer(target), np.float32).reshape(traces, samples)
            if got.shape != theirs.shape:
                sys.exit("python_vs_segyio: %s %s: zemio gave %s, segyio %s"
                         % (kind, target, got.shape, theirs.shape))
            worst = float(np.max(np.abs(got - theirs)))
            if not worst <= TOLERANCE * (float(np.max(np.abs(theirs))) or 1.0):
                sys.exit("python_vs_segyio: %s %s: zemio and segyio differ by up to %g"
                         % (kind, target, worst))
        zemio_times, segyio_times = [], []
        for i in range(a.reps):
            target = targets[i % len(targets)]
            zemio_times.append(timed(lambda: mine(target)))
            segyio_times.append(timed(lambda: peer(target)))
        results[kind] = (zemio_times, segyio_times)
    volume.close()
    f.close()

    print("python_vs_segyio: one process, zemio.open against segyio.open + mmap, hot reads; "
          "milliseconds")
    print("  %-20s %6s %22s %22s %14s  %s" % ("kind", "reps", "zemio median (min)",
                                              "segyio median (min)", "zemio/segyio", "target"))
    for kind, (mine, theirs) in results.items():
        ratio = statistics.median(m / t for m, t in zip(mine, theirs) if t > 0)
        target = TARGETS.get(kind)
        judged = "<= %d: %s" % (target, "met" if ratio <= target else "NOT met") if target else "-"
        print("  %-20s %6d %13.3f (%6.3f) %13.3f (%6.3f) %14.1f  %s" % (
            kind, len(mine), statistics.median(mine) * 1e3, min(mine) * 1e3,
            statistics.median(theirs) * 1e3, min(theirs) * 1e3, ratio, judged))


if __name__ == "__main__":
    main()
