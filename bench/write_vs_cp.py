"""`zemio write` against `cp` of the same SU file, in turns, on tmpfs and on
the disk.  Run by write_vs_cp.sh, which prepares the input.

Each place is given as NAME:INPUT:FOLDER; the outputs go to a fresh folder
inside FOLDER, removed at the end."""
import argparse
import glob
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

import timing

TARGET, AIM = 2.0, 1.5


def tiles_written_once(zemio, volume):
    """None when the data files hold exactly one copy of every tile;
    otherwise what is wrong."""
    done = subprocess.run([zemio, "summary", "file=" + volume, "csv"], capture_output=True,
                          text=True, check=True)
    tile_bytes = None
    for line in done.stdout.splitlines():
        parts = line.split(",")
        if len(parts) >= 3 and parts[1] == "Tile bytes":
            tile_bytes = int(parts[2])
    if tile_bytes is None:
        return "the summary names no tile size in bytes"
    index = glob.glob(os.path.join(volume, "*.idx"))
    if len(index) != 1:
        return "%d index files" % len(index)
    with sqlite3.connect("file:%s?mode=ro" % index[0], uri=True) as db:
        tiles = db.execute("select count(*) from tile_index").fetchone()[0]
    data = sum(os.path.getsize(f) for f in glob.glob(os.path.join(volume, "3dvolume.*")))
    if data != tiles * tile_bytes:
        return "%d bytes of data files, but %d tiles x %d bytes = %d" % (
            data, tiles, tile_bytes, tiles * tile_bytes)
    return None


def measure(zemio, subgrid, source, folder, runs):
    work = tempfile.mkdtemp(prefix="zemio-write-bench.", dir=folder)
    volume, copy = os.path.join(work, "vol"), os.path.join(work, "copy.su")

    def clean():
        # Start every run with no earlier output and nothing left to write back.
        shutil.rmtree(volume, ignore_errors=True)
        if os.path.exists(copy):
            os.remove(copy)
        os.sync()

    try:
        cp = timing.Command("cp", ["cp", source, copy], before=clean)
        write = timing.Command("write", [zemio, "write", "file=" + volume, subgrid], stdin=source,
                               before=clean)
        times = timing.in_turns([cp, write], runs)
        problem = tiles_written_once(zemio, volume)
        return times, problem
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--zemio", required=True)
    p.add_argument("--subgrid", required=True)
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("places", nargs="+", help="NAME:INPUT:FOLDER")
    a = p.parse_args()

    results = []
    for place in a.places:
        name, source, folder = place.split(":", 2)
        times, problem = measure(a.zemio, a.subgrid, source, folder, a.runs)
        results.append((name, source, times, problem))

    size = os.path.getsize(results[0][1])
    print("write_vs_cp: %d bytes of SU (%s), sync before every run, %d rounds in turns after "
          "a warm-up; wall-clock seconds" % (size, a.subgrid, a.runs))
    status = 0
    for name, source, times, problem in results:
        cp, write = times["cp"], times["write"]
        wall = timing.paired_ratio(write, cp)
        cpu = timing.paired_ratio(write, cp, "cpu")
        print("  %s (%s)" % (name, os.path.dirname(source)))
        print("    cp          : %s" % cp.describe())
        print("    zemio write : %s" % write.describe())
        print("    write / cp  : %.2f median of the paired ratios, %.2f fastest against fastest, "
              "processor time %.2f" % (wall, min(write.wall) / min(cp.wall), cpu))
        print("                  target <= %.1f, aim %.1f: %s" % (TARGET, AIM,
                                                                   timing.verdict(wall <= TARGET)))
        print("    peak memory of the write: %.0f MB" % max(write.memory))
        if problem:
            print("    data files: %s" % problem, file=sys.stderr)
            status = 1
        else:
            print("    data files: every tile written exactly once")
    sys.exit(status)


if __name__ == "__main__":
    main()
