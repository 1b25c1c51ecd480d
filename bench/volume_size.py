"""The same traces read from a volume and from one 4 times larger, as whole
`zemio read` processes.  Run by volume_size.sh, which prepares the volumes."""
import argparse
import subprocess
import sys

import timing

# "The same cost" allows for the noise of a shared machine.
SAME = 1.2


def summary(zemio, volume):
    done = subprocess.run([zemio, "summary", "file=" + volume, "csv"], capture_output=True,
                          text=True, check=True)
    fields = {}
    for line in done.stdout.splitlines():
        parts = line.split(",")
        if len(parts) >= 3 and parts[0] == "metadata":
            fields[parts[1]] = parts[2].strip()
    return fields


def main():
    p = argparse.ArgumentParser()
    for name in ("zemio", "small", "large", "inlines"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--inline", type=int, required=True)
    p.add_argument("--crossline", type=int, required=True)
    p.add_argument("--runs", type=int, default=7)
    a = p.parse_args()

    small, large = summary(a.zemio, a.small), summary(a.zemio, a.large)
    layout = ("Tile size (IL)", "Tile size (CL)", "Tile bytes", "Brick bytes")
    print("volumes: %s traces and %s traces, tiles of %s x %s traces, %s bytes, bricks of %s bytes"
          % ((small["Traces"], large["Traces"]) + tuple(small[k] for k in layout)))
    different = [k for k in layout if small[k] != large[k]]
    if different:
        sys.exit("volume_size: the volumes are not cut alike (%s differ)" % ", ".join(different))

    def read(volume, query):
        return [a.zemio, "read", "file=" + volume, "query=" + query]

    crossline = "cl:%d" % a.crossline
    inline = "il:%d" % a.inline
    same_crossline = "il:%s+cl:%d" % (a.inlines, a.crossline)
    cases = [
        ("small crossline", read(a.small, crossline), "small volume %s" % crossline),
        ("large crossline part", read(a.large, same_crossline), "large volume %s" % same_crossline),
        ("small inline", read(a.small, inline), "small volume %s" % inline),
        ("large inline", read(a.large, inline), "large volume %s" % inline),
        ("large crossline", read(a.large, crossline), "large volume %s" % crossline),
    ]
    # The paired queries must return the same bytes.
    for first, second in ((0, 1), (2, 3)):
        outputs = [subprocess.run(cases[i][1], capture_output=True, check=True).stdout
                   for i in (first, second)]
        if outputs[0] != outputs[1]:
            sys.exit("volume_size: %s and %s return different traces"
                     % (cases[first][2], cases[second][2]))

    commands = [timing.Command(label, argv) for label, argv, _ in cases]
    times = timing.in_turns(commands, a.runs)
    print("whole processes, files in memory, %d rounds in turns after a warm-up; wall-clock "
          "seconds" % a.runs)
    for label, _, shown in cases:
        print("  %-44s %s" % (shown, times[label].describe()))
    print("ratios, median of the rounds' pairs, wall-clock (processor time):")
    for part, whole, what in (("large crossline part", "small crossline", "crossline, same traces"),
                              ("large inline", "small inline", "inline, same traces")):
        wall = timing.paired_ratio(times[part], times[whole])
        cpu = timing.paired_ratio(times[part], times[whole], "cpu")
        print("  %-24s large / small = %5.2f (%5.2f)  target about 1 (<= %.1f): %s"
              % (what, wall, cpu, SAME, timing.verdict(wall <= SAME)))
    wall = timing.paired_ratio(times["large crossline"], times["small crossline"])
    print("  %-24s large / small = %5.2f  (4 times the traces)" % ("whole crossline", wall))


if __name__ == "__main__":
    main()
