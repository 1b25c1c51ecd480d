"""Slices of a stack as whole processes: `zemio read` against a Seismic Unix
style scan of the SU file and, for the time slice, against segyio on a
SEG-Y copy.  Run by read_vs_scan.sh, which prepares the files."""
import argparse
import subprocess
import sys

import su_traces
import timing

# A process that opens the SEG-Y copy as a cube, maps it and reads one depth
# slice: what a Python user does to get a time slice.
SEGYIO_SLICE = """
import sys, segyio
with segyio.open(sys.argv[1], iline=189, xline=193) as f:
    f.mmap()
    f.depth_slice[int(sys.argv[2])]
"""

# 16-bit samples come back within this fraction of the largest amplitude.
TOLERANCE = 1e-3


def output_of(argv, stdin=None):
    source = open(stdin, "rb") if stdin else subprocess.DEVNULL
    try:
        done = subprocess.run(argv, stdin=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        if stdin:
            source.close()
    if done.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), done.stderr.decode(errors="replace")))
    return done.stdout


def main():
    p = argparse.ArgumentParser()
    for name in ("zemio", "scan", "su", "segy", "volume"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--inline", type=int, required=True)
    p.add_argument("--crossline", type=int, required=True)
    p.add_argument("--time", type=int, required=True, help="milliseconds")
    p.add_argument("--runs", type=int, default=7)
    a = p.parse_args()

    with open(a.su, "rb") as f:
        first = f.read(240)
    dt_us = int.from_bytes(first[116:118], "little")
    sample = a.time * 1000 // dt_us

    slices = [  # label, zemio query, su_scan arguments
        ("inline", "il:%d" % a.inline, ["il", a.inline]),
        ("crossline", "cl:%d" % a.crossline, ["cl", a.crossline]),
        ("time slice", "time:%d" % a.time, ["time", a.time]),
    ]
    zemio = {label: [a.zemio, "read", "file=" + a.volume, "query=" + query]
             for label, query, _ in slices}
    scan = {label: [a.scan] + [str(x) for x in args] for label, _, args in slices}
    segyio_slice = [sys.executable, "-c", SEGYIO_SLICE, a.segy, str(sample)]

    # Both sides must return the same traces, or the race means nothing.
    for label, _, _ in slices:
        mine = output_of(zemio[label])
        problem = su_traces.compare(mine, output_of(scan[label], a.su), TOLERANCE)
        if problem:
            sys.exit("read_vs_scan: zemio's %s is not the scan's: %s" % (label, problem))
        print("%-10s: %d bytes of SU, the same traces from zemio and the scan" % (label, len(mine)))
    output_of(segyio_slice)

    commands = []
    for label, query, args in slices:
        commands.append(timing.Command("zemio " + label, zemio[label]))
        commands.append(timing.Command("scan " + label, scan[label], stdin=a.su))
    commands.append(timing.Command("segyio time slice", segyio_slice))
    times = timing.in_turns(commands, a.runs)

    print("whole processes, files in memory, %d rounds in turns after a warm-up; wall-clock "
          "seconds" % a.runs)
    shown = {
        "zemio inline": "zemio read query=il:%d" % a.inline,
        "scan inline": "su_scan il %d < SU" % a.inline,
        "zemio crossline": "zemio read query=cl:%d" % a.crossline,
        "scan crossline": "su_scan cl %d < SU" % a.crossline,
        "zemio time slice": "zemio read query=time:%d" % a.time,
        "scan time slice": "su_scan time %d < SU" % a.time,
        "segyio time slice": "segyio open+mmap+depth_slice[%d]" % sample,
    }
    for command in commands:
        print("  %-34s %s" % (shown[command.label], times[command.label].describe()))

    def ratios(numerator, denominator):
        """Wall-clock and processor-time ratios, median of the rounds' pairs."""
        return (timing.paired_ratio(times[numerator], times[denominator]),
                timing.paired_ratio(times[numerator], times[denominator], "cpu"))

    print("ratios, median of the rounds' pairs, wall-clock (processor time):")
    for label, target, aim in (("inline", 10, 30), ("crossline", 10, 30), ("time slice", 3, 8)):
        wall, cpu = ratios("scan " + label, "zemio " + label)
        print("  %-10s scan / zemio   = %6.2f (%6.2f)  target >= %d, aim %d: %s"
              % (label, wall, cpu, target, aim, timing.verdict(wall >= target)))
    wall, cpu = ratios("zemio time slice", "segyio time slice")
    print("  time slice zemio / segyio = %6.2f (%6.2f)  target <= 1, aim 0.5: %s"
          % (wall, cpu, timing.verdict(wall <= 1)))


if __name__ == "__main__":
    main()
