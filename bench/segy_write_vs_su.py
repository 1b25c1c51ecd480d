"""`zemio write type=segy` against `zemio write` of the same traces as SU, in
turns.  Run by segy_write_vs_su.sh, which makes the three streams."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import timing

TARGET = 1.5


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--zemio", required=True)
    p.add_argument("--subgrid", required=True)
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--su", required=True)
    p.add_argument("--segy", required=True)
    p.add_argument("--ibm", required=True)
    p.add_argument("--folder", required=True)
    a = p.parse_args()

    work = tempfile.mkdtemp(prefix="zemio-segy-write.", dir=a.folder)
    volumes = {label: os.path.join(work, label) for label in ("su", "ieee", "ibm")}

    def clean():
        # Start every run with no earlier output and nothing left to write back.
        for volume in volumes.values():
            shutil.rmtree(volume, ignore_errors=True)
        os.sync()

    def write(label, stream, extra):
        return timing.Command(label, [a.zemio, "write", "file=" + volumes[label], a.subgrid] + extra,
                              stdin=stream, before=clean)

    try:
        commands = [write("su", a.su, []), write("ieee", a.segy, ["type=segy"]),
                    write("ibm", a.ibm, ["type=segy"])]
        times = timing.in_turns(commands, a.runs)

        # The last round's volumes are gone (clean runs before each write):
        # write the SU and IEEE ones once more and compare what they read.
        clean()
        for label, stream, extra in (("su", a.su, []), ("ieee", a.segy, ["type=segy"])):
            with open(stream, "rb") as source:
                subprocess.run([a.zemio, "write", "file=" + volumes[label], a.subgrid] + extra,
                               stdin=source, check=True, capture_output=True)
        reads = [subprocess.run([a.zemio, "read", "file=" + volumes[label], "query=il:1100"],
                                check=True, capture_output=True).stdout
                 for label in ("su", "ieee")]
        same = reads[0] == reads[1] and len(reads[0]) > 0
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("segy_write_vs_su: %d bytes of SU, %d of SEG-Y (%s), %d rounds in turns after a "
          "warm-up, volumes on %s, sync before every run; wall-clock seconds" % (
              os.path.getsize(a.su), os.path.getsize(a.segy), a.subgrid, a.runs, a.folder))
    su = times["su"]
    print("    %-30s: %s" % ("write from SU", su.describe()))
    status = 0
    for label, name in (("ieee", "SEG-Y, IEEE floats"), ("ibm", "SEG-Y, IBM floats")):
        t = times[label]
        wall = timing.paired_ratio(t, su)
        cpu = timing.paired_ratio(t, su, "cpu")
        print("    %-30s: %s" % ("write from " + name, t.describe()))
        print("    %-30s: %.2f median of the paired ratios, %.2f fastest against fastest, "
              "processor time %.2f; target <= %.1f: %s" % (
                  "  / SU", wall, min(t.wall) / min(su.wall), cpu, TARGET,
                  timing.verdict(wall <= TARGET)))
    if same:
        print("    the volumes from SU and from SEG-Y read back the same (il:1100)")
    else:
        print("    the volumes from SU and from SEG-Y read back DIFFERENTLY", file=sys.stderr)
        status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
