"""3D volumes as lazy Dask arrays.

The array is (inline, crossline, sample) over the grid the volume's traces
span, with one chunk per tile (clipped to that span) and whole traces.
Each chunk is one padded query of the tile's inlines and crosslines, run
where the chunk is computed: the task carries the volume's path, not the
volume, and every process opens the volumes it reads once and keeps them
open (with their tile caches) for the chunks that follow.
"""
import threading

import numpy as np

from . import _volume
from ._zemio import Error

# The volumes this process has opened for chunks, by (path, line).
_open_volumes = {}
_open_volumes_lock = threading.Lock()


def _volume_for(path, line):
    key = (path, line)
    with _open_volumes_lock:
        volume = _open_volumes.get(key)
        if volume is None:
            volume = _open_volumes[key] = _volume.Volume(path, line)
        return volume


def opened_here():
    """The (path, line) of every volume this process opened for chunks."""
    with _open_volumes_lock:
        return sorted(_open_volumes)


def read_chunk(path, line, inlines, crosslines, samples):
    """The traces of inlines × crosslines ((first, last, count) each) as a
    float32 array (inlines, crosslines, samples), NaN where the volume has
    no trace."""
    il0, il1, nil = inlines
    cl0, cl1, ncl = crosslines
    query = "il:%d-%d+cl:%d-%d" % (il0, il1, cl0, cl1)
    traces = _volume_for(path, line).read(query, pad=True, headers=False)
    if traces.samples.shape != (nil * ncl, samples):
        raise Error("the chunk query %s returned %d traces of %d samples, not %d of %d"
                    % (query, traces.samples.shape[0], traces.samples.shape[1], nil * ncl,
                       samples))
    return traces.samples.reshape(nil, ncl, samples)


def _tile_runs(first, last, step, anchor, tile_width):
    """The grid values first..last (step) cut where the tiles anchored at
    `anchor`, `tile_width` values wide, begin: a list of (first, last,
    count) per tile."""
    values = np.arange(first, last + 1, step, dtype=np.int64)
    tiles = (values - anchor) // (step * tile_width)
    starts = np.flatnonzero(np.diff(tiles)) + 1
    runs = []
    for run in np.split(values, starts):
        runs.append((int(run[0]), int(run[-1]), len(run)))
    return runs


def to_dask(volume):
    """A lazy Dask array (inline, crossline, sample) of a 3D volume with one
    trace per location, float32, NaN where the volume has no trace.

    Axis 0 runs over the inlines of summary["ranges"]["il"] (first, last,
    step), axis 1 over the crosslines of summary["ranges"]["cl"].  Workers
    open the volume by its absolute path, so on a cluster of several
    machines it must be on a file system they share.
    """
    import dask.array as da
    from dask.base import tokenize

    h = volume._header
    if h["survey_type"] != 3:
        raise Error("to_dask needs a 3D volume; read 2D lines with Volume.read")
    if h["max_bin_count"] > 1 or h["fourth_field"] or h["optimize_gathers"]:
        raise Error("to_dask needs one trace per location; this volume holds gathers "
                    "(bin count %d), which Volume.read returns" % h["max_bin_count"])
    if h["trace_count"] == 0:
        raise Error("the volume holds no traces")
    ns = h["trace_ns"]
    il_runs = _tile_runs(h["il_min"], h["il_max"], h["il_increment"], h["il_anchor"],
                         h["il_tile_width"])
    cl_runs = _tile_runs(h["cl_min"], h["cl_max"], h["cl_increment"], h["cl_anchor"],
                         h["cl_tile_width"])
    path, line = volume.path, volume.line
    name = "zemio-" + tokenize(path, line, h["trace_count"], il_runs, cl_runs, ns)
    graph = {}
    for i, il_run in enumerate(il_runs):
        for j, cl_run in enumerate(cl_runs):
            graph[(name, i, j, 0)] = (read_chunk, path, line, il_run, cl_run, ns)
    chunks = (tuple(r[2] for r in il_runs), tuple(r[2] for r in cl_runs), (ns,))
    return da.Array(graph, name, chunks, dtype=np.float32)
