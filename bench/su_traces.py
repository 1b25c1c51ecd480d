"""Reading SU output back, to check that two programs returned the same traces."""
import numpy as np

HEADER_BYTES = 240


def parse(data):
    """(inlines, crosslines, samples) of an SU stream in native byte order
    whose traces all have the sample count of the first."""
    if not data:
        return np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros((0, 0), np.float32)
    ns = int(np.frombuffer(data, np.uint16, 1, 114)[0])
    trace_bytes = HEADER_BYTES + 4 * ns
    if len(data) % trace_bytes:
        raise ValueError("%d bytes are not a whole number of %d-sample traces" % (len(data), ns))
    rows = np.frombuffer(data, np.uint8).reshape(-1, trace_bytes)

    def column(offset):
        return np.ascontiguousarray(rows[:, offset:offset + 4]).view(np.int32).ravel()

    samples = np.ascontiguousarray(rows[:, HEADER_BYTES:]).view(np.float32)
    return column(188), column(192), samples


def compare(mine, theirs, tolerance):
    """None when both streams hold traces at the same positions, in the same
    order, with samples within `tolerance` of the largest amplitude;
    otherwise what differs."""
    a, b = parse(mine), parse(theirs)
    if len(a[0]) != len(b[0]):
        return "%d traces against %d" % (len(a[0]), len(b[0]))
    if not (np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])):
        return "the traces are not at the same inlines and crosslines"
    if a[2].shape != b[2].shape:
        return "%s samples against %s" % (a[2].shape, b[2].shape)
    if a[2].size == 0:
        return None
    scale = float(np.max(np.abs(b[2]))) or 1.0
    worst = float(np.max(np.abs(a[2] - b[2])))
    if not worst <= tolerance * scale:
        return "samples differ by up to %g (largest amplitude %g)" % (worst, scale)
    return None
