"""A viewer's session: one `zemio read interactive=2` process answering
repeated queries over a loopback connection, against segyio's reads from
one held, memory-mapped handle on a SEG-Y copy of the same traces.

Run by viewer_session.sh, which prepares the files.  The socket side uses
only the standard library; numpy (which segyio needs anyway) checks, after
the timing, that both sides returned the same samples."""
import argparse
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import segyio

MARKER_BYTES = 13  # 'T', inline, second and fourth value as native 32-bit integers
TRAILER = b"E"
# 16-bit samples come back within this fraction of the largest amplitude.
TOLERANCE = 1e-3
# Distinct lines or points each kind cycles through; all are read once
# before the timing, so that both sides answer from warm caches.
DISTINCT = {"inline": 8, "crossline": 8, "time slice": 1, "single trace": 64}
TARGETS = {"inline": 10, "time slice": 5}
# The longest a reply may take before the session is given up.
REPLY_SECONDS = 300


class Session:
    """The viewer's end of one interactive session."""

    def __init__(self, zemio, volume):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        port = self.listener.getsockname()[1]
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [zemio, "read", "file=" + volume, "interactive=2", "output_file=socket:%d" % port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errors)
        try:
            self.connection, _ = self.listener.accept()
        except socket.timeout:
            self.fail("zemio did not connect")
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Blocking, so that each receive is one system call (a socket
        # timeout would add a poll before each); an alarm bounds the wait
        # instead.
        self.connection.settimeout(None)
        signal.signal(signal.SIGALRM, self.timed_out)

    def timed_out(self, signum, frame):
        raise TimeoutError()

    def fail(self, why):
        self.process.kill()
        self.process.wait()
        self.errors.seek(0)
        sys.exit("viewer_session: %s\n%s" % (why, self.errors.read().decode(errors="replace")))

    def ask(self, query, reply):
        """Sends one query and reads its reply of len(reply) bytes into
        `reply`; returns the seconds from the send to the trailer."""
        view = memoryview(reply)
        signal.alarm(REPLY_SECONDS)
        got = 0
        try:
            start = time.perf_counter()
            self.connection.sendall(query.encode() + b"\n")
            while got < len(reply):
                n = self.connection.recv_into(view[got:])
                if n == 0:
                    self.fail("zemio closed the connection during %s" % query)
                got += n
            elapsed = time.perf_counter() - start
        except TimeoutError:
            self.fail("no answer to %s after %d of %d bytes in %d s"
                      % (query, got, len(reply), REPLY_SECONDS))
        finally:
            signal.alarm(0)
        return elapsed

    def close(self):
        """Ends the session; zemio must have sent nothing more and exit 0."""
        self.connection.shutdown(socket.SHUT_WR)
        signal.alarm(REPLY_SECONDS)
        try:
            rest = self.connection.recv(1 << 16)
        except TimeoutError:
            self.fail("zemio did not end the session")
        finally:
            signal.alarm(0)
        self.connection.close()
        status = self.process.wait(timeout=60)
        if rest:
            self.fail("zemio sent %d bytes more than its replies" % len(rest))
        if status != 0:
            self.fail("zemio exited with status %d" % status)


def traces_of(reply, traces, samples):
    """The samples of a protocol 2 reply, one row per trace, after checking
    its framing: a marker before every trace and the trailer at the end."""
    stride = MARKER_BYTES + 4 * samples
    if len(reply) != traces * stride + len(TRAILER) or reply[-1:] != TRAILER:
        return None
    if bytes(reply[0:traces * stride:stride]) != b"T" * traces:
        return None
    dtype = np.dtype([("marker", "S1"), ("il", "=i4"), ("second", "=i4"), ("fourth", "=i4"),
                      ("samples", "=f4", (samples,))])
    return np.frombuffer(reply, dtype, traces)["samples"]


def main():
    p = argparse.ArgumentParser()
    for name in ("zemio", "volume", "segy"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--time", type=int, required=True, help="the time slice, milliseconds")
    p.add_argument("--reps", type=int, default=100)
    p.add_argument("--seconds", type=float, default=20,
                   help="fewer repetitions of a kind when zemio would take longer than this")
    a = p.parse_args()

    f = segyio.open(a.segy, iline=189, xline=193)
    f.mmap()
    ilines, xlines = [int(v) for v in f.ilines], [int(v) for v in f.xlines]
    ns = len(f.samples)
    dt_ms = float(f.samples[1] - f.samples[0])
    k = int(round((a.time - float(f.samples[0])) / dt_ms))

    rng = random.Random(12)
    inlines = rng.sample(ilines, DISTINCT["inline"])
    crosslines = rng.sample(xlines, DISTINCT["crossline"])
    points = [(rng.choice(ilines), rng.choice(xlines)) for _ in range(DISTINCT["single trace"])]

    def trace_index(il, xl):
        return ilines.index(il) * len(xlines) + xlines.index(xl)

    # kind: (targets, query of a target, traces, samples per trace, segyio read of a target)
    kinds = {
        "inline": (inlines, lambda il: "il:%d+cl:*" % il, len(xlines), ns,
                   lambda il: f.iline[il]),
        "crossline": (crosslines, lambda xl: "il:*+cl:%d" % xl, len(ilines), ns,
                      lambda xl: f.xline[xl]),
        "time slice": ([k], lambda _: "il:*+cl:*+time:%d" % a.time, len(ilines) * len(xlines), 1,
                       lambda k: f.depth_slice[k]),
        "single trace": (points, lambda pt: "il:%d+cl:%d" % pt, 1, ns,
                         lambda pt: f.trace[trace_index(*pt)]),
    }

    session = Session(a.zemio, a.volume)
    results = {}
    for kind, (targets, query, traces, samples, peer) in kinds.items():
        reply = bytearray(traces * (MARKER_BYTES + 4 * samples) + len(TRAILER))
        # Warm both sides, and check on the way that they agree.
        for target in targets:
            first = session.ask(query(target), reply)
            mine = traces_of(reply, traces, samples)
            if mine is None:
                session.fail("the reply to %s is not %d traces of %d samples and a trailer"
                             % (query(target), traces, samples))
            theirs = np.asarray(peer(target), np.float32).reshape(traces, samples)
            worst = float(np.max(np.abs(mine - theirs)))
            if not worst <= TOLERANCE * (float(np.max(np.abs(theirs))) or 1.0):
                session.fail("%s: zemio and segyio differ by up to %g" % (query(target), worst))
        reps = max(5, min(a.reps, int(a.seconds / max(first, 1e-6))))
        zemio_times, segyio_times = [], []
        for i in range(reps):
            target = targets[i % len(targets)]
            zemio_times.append(session.ask(query(target), reply))
            if reply[-1:] != TRAILER:
                session.fail("the reply to %s does not end in the trailer" % query(target))
            start = time.perf_counter()
            peer(target)
            segyio_times.append(time.perf_counter() - start)
        results[kind] = (len(reply), zemio_times, segyio_times)
    session.close()
    f.close()

    print("viewer_session: one zemio read interactive=2 session over 127.0.0.1 against segyio "
          "with one open, memory-mapped handle; warm caches; milliseconds")
    print("  %-13s %9s %6s %22s %22s %14s  %s" % ("kind", "reply", "reps", "zemio median (min)",
                                                   "segyio median (min)", "zemio/segyio",
                                                   "target"))
    for kind, (size, mine, theirs) in results.items():
        ratio = statistics.median(m / t for m, t in zip(mine, theirs) if t > 0)
        target = TARGETS.get(kind)
        judged = "<= %d: %s" % (target, "met" if ratio <= target else "NOT met") if target else "-"
        print("  %-13s %9d %6d %13.3f (%6.3f) %13.3f (%6.3f) %14.1f  %s" % (
            kind, size, len(mine), statistics.median(mine) * 1e3, min(mine) * 1e3,
            statistics.median(theirs) * 1e3, min(theirs) * 1e3, ratio, judged))


if __name__ == "__main__":
    main()
