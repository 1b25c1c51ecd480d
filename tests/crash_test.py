#!/usr/bin/python3
"""Kills `zemio write` and `zemio update` with SIGKILL at random moments and
checks what each leaves behind.

Every volume must afterwards be one of:
  - gone or never begun (a write killed before it created anything);
  - refused, with the message of the command that was killed -- and, for
    an update, brought back by `zemio check`, which must then find every
    tile sound;
  - complete, reading back consistently: every trace of the grid present,
    samples as written, and each trace's header either the old one or the
    update's (trace identifier 1 or 7) -- never a mixture inside a trace.

Usage: crash_test.py BUILD_DIR [--runs N] [--seed S] [--grid IL XL NS]
Exit status 0 when every run left an acceptable volume.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HEADER = 240
TRID = 28

WRITE_REFUSALS = (
    # The only message a killed write should leave once its index exists.
    'This volume is incomplete; "zemio write" was interrupted before it finished.  '
    "Remove it and write it again.",
)
# A write killed between creating its directory and creating its index
# file leaves an empty directory, which is no volume (and which a write
# may use again); once the index file exists, even empty, the refusal is
# the one above.
EARLY_WRITE_REFUSALS = (
    "does not contain a 3D zemio volume",
    # A write builds its index without a journal, for speed; killed in the
    # middle of a commit it can leave pages of two states.  SQLite refuses
    # that index, and so does every command: no volume is read as good.
    "database disk image is malformed",
)
UPDATE_REFUSAL = 'This volume is incomplete; "zemio update" was interrupted before it finished.'


def run(args, stdin=None):
    return subprocess.run(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def traces_of(stream, ns):
    size = HEADER + 4 * ns
    if len(stream) % size:
        raise ValueError("read output is not a whole number of traces")
    return [stream[i:i + size] for i in range(0, len(stream), size)]


def compare(reference, candidate, ns, allowed_trids):
    """'' when `candidate` holds the reference's traces in the same order,
    samples equal and trace identifiers among `allowed_trids`; else why not."""
    ref = traces_of(reference, ns)
    got = traces_of(candidate, ns)
    if len(ref) != len(got):
        return "%d traces read back, %d expected" % (len(got), len(ref))
    for n, (a, b) in enumerate(zip(ref, got)):
        if a[HEADER:] != b[HEADER:]:
            return "samples of trace %d differ" % n
        trid = int.from_bytes(b[TRID:TRID + 2], "little", signed=True)
        if trid not in allowed_trids:
            return "trace %d has trace identifier %d" % (n, trid)
        if a[:TRID] != b[:TRID] or a[TRID + 2:HEADER] != b[TRID + 2:HEADER]:
            return "header of trace %d differs beyond its identifier" % n
    return ""


class Campaign:
    def __init__(self, build, work, grid, seed):
        self.zemio = os.path.join(build, "zemio")
        self.synth = os.path.join(build, "zemio_synth")
        self.work = work
        il, xl, self.ns = grid
        self.subgrid = "subgrid=il:1-%d[1]+cl:1-%d[1]" % (il, xl)
        self.random = random.Random(seed)
        shape = ["--il", "1:%d" % il, "--xl", "1:%d" % xl, "--ns", str(self.ns)]
        self.input = self.make_input(shape, "in.su")
        self.update_input = self.make_input(shape + ["--trid", "7"], "update.su")
        self.reference_volume = os.path.join(work, "reference")
        self.write_time = self.timed(["write", "file=" + self.reference_volume, self.subgrid],
                                     self.input)
        self.reference = self.read_all(self.reference_volume)
        scratch = os.path.join(work, "timing")
        shutil.copytree(self.reference_volume, scratch)
        self.update_time = self.timed(["update", "file=" + scratch, "tile_cache=0"],
                                      self.update_input)
        shutil.rmtree(scratch)
        self.tally = {}
        self.failures = []

    def make_input(self, args, name):
        path = os.path.join(self.work, name)
        with open(path, "wb") as out:
            subprocess.run([self.synth] + args, stdout=out, check=True)
        return path

    def timed(self, args, stdin_path):
        start = time.monotonic()
        with open(stdin_path, "rb") as stdin:
            r = run([self.zemio] + args, stdin)
        if r.returncode != 0:
            raise RuntimeError("zemio %s failed: %s" % (args[0], r.stderr.decode()))
        return time.monotonic() - start

    def read_all(self, volume):
        r = run([self.zemio, "read", "file=" + volume, "query=*"])
        if r.returncode != 0:
            raise RuntimeError("read failed: " + r.stderr.decode())
        return r.stdout

    def note(self, kind, outcome):
        self.tally[(kind, outcome)] = self.tally.get((kind, outcome), 0) + 1

    def fail(self, n, kind, why):
        self.failures.append("run %d (%s): %s" % (n, kind, why))
        self.note(kind, "FAILED")

    def killed_run(self, args, stdin_path, longest):
        delay = self.random.uniform(0, longest)
        with open(stdin_path, "rb") as stdin:
            p = subprocess.Popen([self.zemio] + args, stdin=stdin, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
            time.sleep(delay)
            killed = p.poll() is None
            if killed:
                p.kill()
            _, err = p.communicate()
        return killed, p.returncode, err.decode(errors="replace")

    def summary(self, volume):
        r = run([self.zemio, "summary", "file=" + volume])
        return r.returncode, r.stderr.decode(errors="replace")

    def write_run(self, n):
        volume = os.path.join(self.work, "volume%d" % n)
        killed, status, err = self.killed_run(["write", "file=" + volume, self.subgrid],
                                              self.input, 1.2 * self.write_time)
        if not killed:
            if status != 0:
                return self.fail(n, "write", "finished with status %d: %s" % (status, err))
            why = compare(self.reference, self.read_all(volume), self.ns, {1})
            return self.fail(n, "write", why) if why else self.note("write", "finished")
        if not os.path.exists(volume):
            return self.note("write", "killed before it created anything")
        status, err = self.summary(volume)
        if status == 0:
            # Killed after the header was stored: the volume is complete.
            why = compare(self.reference, self.read_all(volume), self.ns, {1})
            return self.fail(n, "write", why) if why else self.note("write", "killed, complete")
        if any(m in err for m in WRITE_REFUSALS):
            return self.note("write", "killed, refused as an interrupted write")
        if any(m in err for m in EARLY_WRITE_REFUSALS):
            return self.note("write", "killed while creating, refused")
        self.fail(n, "write", "refused with an unexpected message: " + err.strip())

    def update_run(self, n):
        volume = os.path.join(self.work, "volume%d" % n)
        shutil.copytree(self.reference_volume, volume)
        killed, status, err = self.killed_run(["update", "file=" + volume, "tile_cache=0"],
                                              self.update_input, 1.2 * self.update_time)
        if not killed:
            if status != 0:
                return self.fail(n, "update", "finished with status %d: %s" % (status, err))
            why = compare(self.reference, self.read_all(volume), self.ns, {7})
            return self.fail(n, "update", why) if why else self.note("update", "finished")
        status, err = self.summary(volume)
        outcome = "killed, complete"
        if status != 0:
            if UPDATE_REFUSAL not in err:
                return self.fail(n, "update", "refused with an unexpected message: " + err.strip())
            r = run([self.zemio, "check", "file=" + volume])
            if r.returncode != 0:
                return self.fail(n, "update", "the check did not bring it back: " +
                                 r.stderr.decode(errors="replace").strip())
            outcome = "killed, refused, brought back by the check"
        why = compare(self.reference, self.read_all(volume), self.ns, {1, 7})
        if why:
            return self.fail(n, "update", why)
        self.note("update", outcome)

    def run(self, runs):
        for n in range(runs):
            (self.write_run if n % 2 == 0 else self.update_run)(n)
            shutil.rmtree(os.path.join(self.work, "volume%d" % n), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--grid", type=int, nargs=3, default=[60, 60, 250],
                        metavar=("IL", "XL", "NS"))
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    work = tempfile.mkdtemp(prefix="zemio-crash-")
    try:
        c = Campaign(args.build, work, args.grid, seed)
        print("seed %d; a whole write takes %.3f s, a whole update %.3f s" %
              (seed, c.write_time, c.update_time))
        c.run(args.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for (kind, outcome), count in sorted(c.tally.items()):
        print("%-7s %-45s %4d" % (kind, outcome, count))
    for line in c.failures:
        print("FAILED " + line)
    failed = len(c.failures)
    print("%d passed, %d failed" % (args.runs - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
