"""Timing whole processes for the benchmarks, against a peer in the same run.

The machine is shared and its speed drifts, so commands are run in turns
(A B C, A B C, ...) after an untimed warm-up round, and comparisons are made
pair by pair: the ratio of A's and B's times in the same round, whose median
is the figure to quote.  Each run records its wall-clock time and its
processor time (user + system of the process and its children).
"""
import os
import resource
import statistics
import subprocess
import sys
import time


class Command:
    """One command line, with where its input comes from and its output goes.

    `before` runs untimed ahead of every run (to remove an earlier run's
    output, for example).  `check` gets the finished process's stderr and
    may raise to reject a run.
    """

    def __init__(self, label, argv, stdin=None, stdout=os.devnull, before=None, env=None):
        self.label = label
        self.argv = [str(a) for a in argv]
        self.stdin = stdin
        self.stdout = stdout
        self.before = before
        self.env = env

    def run(self):
        """(wall seconds, processor seconds) of one run; exits on failure."""
        if self.before:
            self.before()
        stdin = open(self.stdin, "rb") if self.stdin else subprocess.DEVNULL
        stdout = open(self.stdout, "wb")
        try:
            used = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            done = subprocess.run(self.argv, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                  env=self.env)
            wall = time.perf_counter() - start
            now = resource.getrusage(resource.RUSAGE_CHILDREN)
        finally:
            stdout.close()
            if self.stdin:
                stdin.close()
        if done.returncode != 0:
            sys.exit("%s failed (exit status %d): %s\n%s" % (
                self.label, done.returncode, " ".join(self.argv),
                done.stderr.decode(errors="replace")))
        cpu = (now.ru_utime - used.ru_utime) + (now.ru_stime - used.ru_stime)
        return wall, cpu


class Times:
    """The runs of one command."""

    def __init__(self, label):
        self.label = label
        self.wall = []
        self.cpu = []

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
            wall, cpu = command.run()
            times[command.label].wall.append(wall)
            times[command.label].cpu.append(cpu)
    return times


def paired_ratio(numerator, denominator, figure="wall"):
    """The median, over the rounds, of numerator's time / denominator's."""
    a, b = getattr(numerator, figure), getattr(denominator, figure)
    return statistics.median(x / y for x, y in zip(a, b) if y > 0)


def verdict(ok):
    return "met" if ok else "NOT met"
