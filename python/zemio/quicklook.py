"""Quick-look pictures: a query's section or time slice, and a fold map.

Drawn with matplotlib's Agg backend, so they work without a display.
"""
import numpy as np

from . import _volume
from ._zemio import Error

# At most this many trace labels along the horizontal axis.
_TRACE_TICKS = 8


def _pyplot():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _clip(values):
    """A symmetric colour range that a few spikes do not wash out."""
    finite = np.abs(values[np.isfinite(values)])
    if finite.size == 0:
        return 1.0
    clip = float(np.percentile(finite, 99))
    return clip if clip > 0 else (float(finite.max()) or 1.0)


def _trace_keys(volume):
    """(label, header field) of each indexed dimension of the volume's traces."""
    s = volume.summary
    names = {"il": ("Inline", "inline"), "cl": ("Crossline", "crossline"),
             "cmp": ("CMP", "cdp"), "shot": ("Shot", "ep"), "channel": ("Channel", "tracr"),
             "recst": ("Receiver station", "grnlof"), "off": ("Offset", "offset")}
    keys = []
    for field in s["fields"]:
        label, header = names.get(field, (field, None))
        if header is None:
            continue
        keys.append((label, header))
    return keys


def _draw_section(plt, volume, traces, title):
    samples = traces.samples
    keys = _trace_keys(volume)
    varying = [(label, field) for label, field in keys
               if np.unique(traces.headers[field]).size > 1] or keys[:1]
    n, ns = samples.shape
    dt = traces.times[1] - traces.times[0] if ns > 1 else 1.0
    fig, ax = plt.subplots(figsize=(10, 6))
    clip = _clip(samples)
    image = ax.imshow(samples.T, cmap="seismic", vmin=-clip, vmax=clip, aspect="auto",
                      interpolation="nearest",
                      extent=(-0.5, n - 0.5, traces.times[-1] + dt / 2, traces.times[0] - dt / 2))
    ticks = np.unique(np.linspace(0, n - 1, min(n, _TRACE_TICKS)).round().astype(int))
    ax.set_xticks(ticks)
    ax.set_xticklabels(["/".join(str(traces.headers[field][t]) for _, field in varying)
                        for t in ticks])
    ax.set_xlabel("/".join(label for label, _ in varying))
    ax.set_ylabel("Time (ms)" if traces.unit == "ms" else "Depth (m)")
    ax.set_title(title)
    fig.colorbar(image, ax=ax, label="Amplitude")
    return fig


def _draw_slice_map(plt, volume, traces, title):
    """A time slice of a 3D volume: inline down, crossline across."""
    s = volume.summary
    il_step = s["ranges"]["il"][2]
    cl_step = s["ranges"]["cl"][2]
    il = traces.headers["inline"].astype(np.int64)
    cl = traces.headers["crossline"].astype(np.int64)
    il0, cl0 = il.min(), cl.min()
    rows = (il - il0) // il_step
    columns = (cl - cl0) // cl_step
    grid = np.full((rows.max() + 1, columns.max() + 1), np.nan, dtype=np.float32)
    grid[rows, columns] = traces.samples[:, 0]
    fig, ax = plt.subplots(figsize=(8, 7))
    clip = _clip(grid)
    il1 = il0 + il_step * (grid.shape[0] - 1)
    cl1 = cl0 + cl_step * (grid.shape[1] - 1)
    image = ax.imshow(grid, cmap="seismic", vmin=-clip, vmax=clip, origin="lower",
                      aspect="auto", interpolation="nearest",
                      extent=(cl0 - cl_step / 2, cl1 + cl_step / 2,
                              il0 - il_step / 2, il1 + il_step / 2))
    ax.set_xlabel("Crossline")
    ax.set_ylabel("Inline")
    unit = "ms" if traces.unit == "ms" else "m"
    ax.set_title("%s at %g %s" % (title, traces.times[0], unit))
    fig.colorbar(image, ax=ax, label="Amplitude")
    return fig


def quicklook(path, query, out, line=None):
    """Draws what `query` returns from the volume at `path` into the PNG
    file `out`: a section (variable density, traces across, time or depth
    down), or for a one-sample window of a 3D volume a map of inline and
    crossline."""
    plt = _pyplot()
    with _volume.open(path, line) as volume:
        traces = volume.read(query)
        if len(traces) == 0:
            raise Error('the query "%s" returns no traces' % query)
        title = "%s: %s" % (path.rstrip("/").split("/")[-1], query)
        if traces.samples.shape[1] == 1 and volume.summary["survey_type"] == "3D" and len(traces) > 1:
            fig = _draw_slice_map(plt, volume, traces, title)
        else:
            fig = _draw_section(plt, volume, traces, title)
    try:
        fig.savefig(out, dpi=100)
    finally:
        plt.close(fig)


def read_fold_map(path):
    """The lines of a fold map (inline, second value, fold) as an int64
    array of three columns."""
    try:
        rows = np.loadtxt(path, dtype=np.int64, ndmin=2)
    except (OSError, ValueError) as e:
        raise Error("cannot read the fold map %s: %s" % (path, e)) from None
    if rows.size == 0 or rows.shape[1] != 3:
        raise Error("%s is not a fold map (lines of inline, crossline or CMP, and fold)" % path)
    return rows


def _grid_step(values):
    distinct = np.unique(values)
    return int(np.gcd.reduce(np.diff(distinct))) if distinct.size > 1 else 1


def foldmap(path, out):
    """Draws the fold map `zemio analyse fold_map=...` wrote into the PNG
    file `out`: a map of inline and crossline for a 3D survey, the fold
    along the line for a 2D one (whose map has the single inline 0)."""
    rows = read_fold_map(path)
    plt = _pyplot()
    il, second, fold = rows[:, 0], rows[:, 1], rows[:, 2]
    if np.unique(il).size == 1:
        fig, ax = plt.subplots(figsize=(10, 4))
        order = np.argsort(second)
        ax.fill_between(second[order], fold[order], step="mid", alpha=0.5)
        ax.step(second[order], fold[order], where="mid")
        ax.set_ylim(bottom=0)
        ax.set_xlabel("CMP")
        ax.set_ylabel("Fold")
    else:
        il_step, cl_step = _grid_step(il), _grid_step(second)
        il0, cl0 = il.min(), second.min()
        r = (il - il0) // il_step
        c = (second - cl0) // cl_step
        grid = np.full((r.max() + 1, c.max() + 1), np.nan)
        grid[r, c] = fold
        fig, ax = plt.subplots(figsize=(8, 7))
        il1 = il0 + il_step * (grid.shape[0] - 1)
        cl1 = cl0 + cl_step * (grid.shape[1] - 1)
        image = ax.imshow(grid, cmap="viridis", vmin=0, vmax=max(int(fold.max()), 1),
                          origin="lower", aspect="auto",
                          interpolation="nearest",
                          extent=(cl0 - cl_step / 2, cl1 + cl_step / 2,
                                  il0 - il_step / 2, il1 + il_step / 2))
        ax.set_xlabel("Crossline")
        ax.set_ylabel("Inline")
        fig.colorbar(image, ax=ax, label="Fold")
    ax.set_title("Fold map: %s" % path.rstrip("/").split("/")[-1])
    try:
        fig.savefig(out, dpi=100)
    finally:
        plt.close(fig)
