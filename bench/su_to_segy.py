"""Converts an inline-sorted 3D SU file (little-endian, as zemio_synth writes
it) into a SEG-Y file that segyio opens as a cube: IEEE float samples,
inline in trace header bytes 189-192, crossline in 193-196.

The benchmarks read the same traces from this copy with segyio, the peer a
viewer would otherwise use, so the copy must hold exactly the SU traces.

usage: /usr/bin/python3 su_to_segy.py IN.su OUT.sgy
"""
import os
import sys

import numpy as np
import segyio

HEADER_BYTES = 240


def su_traces(path):
    """The SU file as rows of bytes, one trace each, and its sample count."""
    with open(path, "rb") as f:
        first = f.read(HEADER_BYTES)
    if len(first) < HEADER_BYTES:
        sys.exit("su_to_segy: %s holds no trace" % path)
    ns = int(np.frombuffer(first, "<u2", 1, 114)[0])
    trace_bytes = HEADER_BYTES + 4 * ns
    size = os.path.getsize(path)
    if ns == 0 or size % trace_bytes:
        sys.exit("su_to_segy: %s is not a file of %d-sample traces" % (path, ns))
    rows = np.memmap(path, np.uint8, "r").reshape(size // trace_bytes, trace_bytes)
    return rows, ns


def column(rows, offset, kind):
    """One header field of every trace."""
    width = np.dtype(kind).itemsize
    return np.ascontiguousarray(rows[:, offset:offset + width]).view(kind).ravel()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: su_to_segy.py IN.su OUT.sgy")
    source, target = sys.argv[1:]
    rows, ns = su_traces(source)
    inlines = column(rows, 188, "<i4")
    crosslines = column(rows, 192, "<i4")
    dt_us = int(column(rows, 116, "<u2")[0])
    cdp = column(rows, 20, "<i4")
    source_x = column(rows, 72, "<i4")
    source_y = column(rows, 76, "<i4")
    group_x = column(rows, 80, "<i4")
    group_y = column(rows, 84, "<i4")
    scalco = column(rows, 70, "<i2")

    ilines = np.unique(inlines)
    xlines = np.unique(crosslines)
    if len(ilines) * len(xlines) != len(rows):
        sys.exit("su_to_segy: %s is not a full grid (%d inlines x %d crosslines != %d traces)"
                 % (source, len(ilines), len(xlines), len(rows)))
    expected = np.repeat(ilines, len(xlines)), np.tile(xlines, len(ilines))
    if not (np.array_equal(inlines, expected[0]) and np.array_equal(crosslines, expected[1])):
        sys.exit("su_to_segy: %s is not sorted by inline, then crossline" % source)

    spec = segyio.spec()
    spec.iline = 189
    spec.xline = 193
    spec.format = 5  # 4-byte IEEE float
    spec.sorting = segyio.TraceSortingFormat.INLINE_SORTING
    spec.samples = np.arange(ns) * dt_us / 1000.0
    spec.ilines = ilines
    spec.xlines = xlines

    partial = target + ".part"
    with segyio.create(partial, spec) as f:
        f.bin.update(hdt=dt_us, hns=ns, format=5)
        for i in range(len(rows)):
            f.header[i] = {
                segyio.TraceField.TRACE_SEQUENCE_LINE: i + 1,
                segyio.TraceField.INLINE_3D: int(inlines[i]),
                segyio.TraceField.CROSSLINE_3D: int(crosslines[i]),
                segyio.TraceField.CDP: int(cdp[i]),
                segyio.TraceField.SourceGroupScalar: int(scalco[i]),
                segyio.TraceField.SourceX: int(source_x[i]),
                segyio.TraceField.SourceY: int(source_y[i]),
                segyio.TraceField.GroupX: int(group_x[i]),
                segyio.TraceField.GroupY: int(group_y[i]),
                segyio.TraceField.TRACE_SAMPLE_COUNT: ns,
                segyio.TraceField.TRACE_SAMPLE_INTERVAL: dt_us,
            }
        samples = rows[:, HEADER_BYTES:].view("<f4")
        for i in range(len(rows)):
            f.trace[i] = samples[i]
    os.replace(partial, target)


if __name__ == "__main__":
    main()
