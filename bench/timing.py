"""Timing whole processes for the benchmarks, against a peer in the same run.

The machine is shared and its speed drifts, so commands are run in turns
(A B C, A B C, ...) after an untimed warm-up round, and comparisons are made
pair by pair: the ratio of A's and B's times in the same round, whose median
is the figure to quote.  Each run records its wall-clock time, its
processor time (user + system of the process and its children) and its peak
resident memory.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


class Command:
    """One command line, with where its input comes from and its output goes.

    `before` runs untimed ahead of every run (to remove an earlier run's
    output, for example).  A run that fails ends the benchmark with its
    messages.
    """

    def __init__(self, label, argv, stdin=None, stdout=os.devnull, before=None, env=None):
        self.label = label
        self.argv = [str(a) for a in argv]
        self.stdin = stdin
        self.stdout = stdout
        self.before = before
        self.env = env

    def run(self):
        """(wall seconds, processor seconds, peak memory in MB) of one run;
        exits on failure."""
        if self.before:
            self.before()
        stdin = open(self.stdin, "rb") if self.stdin else subprocess.DEVNULL
        stdout = open(self.stdout, "wb")
        stderr = tempfile.TemporaryFile()
        try:
            start = time.perf_counter()
            process = subprocess.Popen(self.argv, stdin=stdin, stdout=stdout, stderr=stderr,
                                       env=self.env)
            # wait4 gives this process's own accounting, its children's
            # included, whatever else this script has run.
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.perf_counter() - start
            process.returncode = os.waitstatus_to_exitcode(status)
        finally:
            stdout.close()
            if self.stdin:
                stdin.close()
        if process.returncode != 0:
            stderr.seek(0)
            sys.exit("%s failed (exit status %d): %s\n%s" % (
                self.label, process.returncode, " ".join(self.argv),
                stderr.read().decode(errors="replace")))
        stderr.close()
        return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


class Times:
    """The runs of one command."""

    def __init__(self, label):
        self.label = label
        self.wall = []
        self.cpu = []
        self.memory = []

    @property
    def median_wall(self):
        return statistics.median(self.wall)

    @property
    def median_cpu(self):
        return statistics.median(self.cpu)

    def describe(self, unit=1.0, name="s"):
        return "median %s, fastest %s, cpu %s (runs: %s)" % (
            seconds(self.median_wall, unit, name), seconds(min(self.wall), unit, name),
            seconds(self.median_cpu, unit, name),
            " ".join(short(w / unit) for w in self.wall))


def seconds(value, unit=1.0, name="s"):
    return "%s %s" % (short(value / unit), name)


def short(value):
    """Three significant figures or so."""
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    if value >= 1:
        return "%.2f" % value
    return "%.3f" % value


def in_turns(commands, runs, warmup=1):
    """Runs every command `warmup` times untimed, then `runs` rounds of each
    in turn.  Returns {label: Times}."""
    for _ in range(warmup):
        for command in commands:
            command.run()
    times = {c.label: Times(c.label) for c in commands}
    for _ in range(runs):
        for command in commands:
            wall, cpu, memory = command.run()
            times[command.label].wall.append(wall)
            times[command.label].cpu.append(cpu)
            times[command.label].memory.append(memory)
    return times


def paired_ratio(numerator, denominator, figure="wall"):
    """The median, over the rounds, of numerator's time / denominator's."""
    a, b = getattr(numerator, figure), getattr(denominator, figure)
    return statistics.median(x / y for x, y in zip(a, b) if y > 0)


def verdict(ok):
    return "met" if ok else "NOT met"
