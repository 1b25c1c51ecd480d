"""Volumes and the traces their queries return."""
import os

import numpy as np

from . import _zemio
from ._headers import headers_from_raw

_COMPRESSION = {0: "none", 1: "zlib", 2: "dct"}
_QUERY_FIELDS = _zemio.query_field_names()  # (short name, SU header name) by field number


class Traces:
    """The traces of one query, in the query's order.

    `samples` is a float32 array of shape (traces, samples); `headers` has
    one SU header record per trace (`zemio.HEADER_DTYPE`), or is None when
    the read asked for samples only.  `times` gives
    the vertical position of every sample column, in ms for time volumes
    and m for depth volumes (`unit`).
    """

    __slots__ = ("samples", "headers", "times", "unit")

    def __init__(self, samples, headers, times, unit):
        self.samples = samples
        self.headers = headers
        self.times = times
        self.unit = unit

    def __len__(self):
        return self.samples.shape[0]

    def __repr__(self):
        return "<zemio.Traces: %d traces of %d samples>" % self.samples.shape


class Volume:
    """An open brick volume.  Made by `zemio.open`.

    The volume, its index and its tile cache stay open between reads until
    `close()` (or the end of a `with` block).  A Volume pickles as its path
    and line: unpickled, in another process for instance, it opens the
    volume again.
    """

    def __init__(self, path, line=None, cache_mb=2048, il_spacing=None, cl_spacing=None):
        path = os.fspath(path)
        # Messages name the path as given; another process (a pickled
        # volume) needs it whole.
        self._path = os.path.abspath(path)
        self._line = line
        self._cache_mb = cache_mb
        self._il_spacing = il_spacing
        self._cl_spacing = cl_spacing
        self._reader = _zemio.open_volume(path, line, cache_mb)
        self._header = self._reader.header()

    # --- reading

    def read(self, query, *, pad=False, full_headers=False, headers=True, il_spacing=None,
             cl_spacing=None, nearby_points=False):
        """Runs `query` (the language of `zemio read`) and returns its Traces.

        `pad=True` gives a NaN trace for every location without data, as
        `pad_query` does.  `full_headers=True` keeps the stored headers of a
        time or depth window, as `full_headers` does; without it a window's
        headers carry the indexed values, ns, dt and delrt only.
        `headers=False` makes the samples only (`Traces.headers` is then
        None): the quickest way to a time slice or a section to look at.

        Arbitrary lines (`al:` queries) are measured in metres: `il_spacing`
        and `cl_spacing` are the metres between adjacent inlines and
        crosslines, as with `zemio read il_spacing= cl_spacing=`; they
        default to those given to `zemio.open`.  `nearby_points=True`
        returns the grid traces around the line instead of traces
        interpolated at its points, as `3d_arbline` does.
        """
        il_spacing = self._il_spacing if il_spacing is None else il_spacing
        cl_spacing = self._cl_spacing if cl_spacing is None else cl_spacing
        samples, raw, first_delay = self._reader.read(
            query, pad, full_headers, headers, float(il_spacing or 0), float(cl_spacing or 0),
            nearby_points)
        h = self._header
        time = self._is_time()
        scale = 0.001 if time else 0.1
        times = (first_delay + h["trace_dt"] * np.arange(samples.shape[1], dtype=np.float64)) * scale
        return Traces(samples, None if raw is None else headers_from_raw(raw), times,
                      "ms" if time else "m")

    # --- what the volume is

    @property
    def path(self):
        return self._path

    @property
    def line(self):
        return self._line

    @property
    def summary(self):
        """What `zemio summary` shows, as a dict.

        `traces`, `samples` (per trace), `sample_interval` (us for time,
        dm for depth, as stored), `vertical` ("time" or "depth"),
        `survey_type` ("2D" or "3D"), `line`, `fields` (the indexed query
        fields, outermost first) and `ranges` (first, last, step of each
        indexed field, and of the vertical axis in ms or m), `sample_size`
        (bits), `compression` ("none", "zlib", "dct"), `tile_size`,
        `bin_count` and `headers_stored`.
        """
        h = self._header
        three_d = h["survey_type"] == 3
        time = self._is_time()
        scale = 0.001 if time else 0.1
        extents = []  # (query field, first, last, step) of each indexed dimension
        if three_d:
            extents.append(("il", h["il_min"], h["il_max"], h["il_increment"]))
        extents.append((_QUERY_FIELDS[h["second_field"]][0],
                        h["cl_min"], h["cl_max"], h["cl_increment"]))
        if h["fourth_field"]:
            extents.append((_QUERY_FIELDS[h["fourth_field"]][0],
                            h["fourth_min"], h["fourth_max"], h["fourth_increment"]))
        fields = [e[0] for e in extents]
        # An empty volume has no extents yet.
        ranges = {} if h["trace_count"] == 0 else {e[0]: e[1:] for e in extents}
        last = h["trace_delrt"] + h["trace_dt"] * (h["trace_ns"] - 1)
        ranges["time" if time else "depth"] = (h["trace_delrt"] * scale, last * scale,
                                               h["trace_dt"] * scale)
        return {
            "traces": h["trace_count"],
            "samples": h["trace_ns"],
            "sample_interval": h["trace_dt"],
            "vertical": "time" if time else "depth",
            "survey_type": "3D" if three_d else "2D",
            "line": self._line,
            "fields": fields,
            "ranges": ranges,
            "sample_size": h["sample_bytes"] * 8,
            "compression": _COMPRESSION.get(h["compression"], str(h["compression"])),
            "tile_size": ((h["il_tile_width"], h["cl_tile_width"]) if three_d
                          else (h["cl_tile_width"],)),
            "bin_count": h["max_bin_count"],
            "headers_stored": h["hdr_bytes"] != 0,
        }

    @property
    def metadata(self):
        """The volume's metadata keys and their values: {str: bytes}."""
        return self._reader.metadata()

    def to_dask(self):
        """A lazy Dask array (inline, crossline, sample) of a 3D volume; see
        zemio._dask.to_dask."""
        from ._dask import to_dask
        return to_dask(self)

    # --- life

    def close(self):
        self._reader.close()

    @property
    def closed(self):
        return self._reader.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __reduce__(self):
        return (Volume, (self._path, self._line, self._cache_mb, self._il_spacing,
                         self._cl_spacing))

    def __repr__(self):
        line = ", line=%r" % self._line if self._line is not None else ""
        state = " (closed)" if self.closed else ""
        return "<zemio.Volume %r%s%s>" % (self._path, line, state)

    def _is_time(self):
        return self._header["vertical_dimension"] != 2


def open(path, line=None, *, cache_mb=2048, il_spacing=None, cl_spacing=None):
    """Opens the volume in the directory `path` for reading.  A 2D volume
    is opened by its `line` name, as with `zemio read line=NAME`.
    `cache_mb` limits the tile cache (MB).  `il_spacing` and `cl_spacing`
    (metres between adjacent inlines and crosslines) measure the arbitrary
    lines of later reads, as with `zemio read il_spacing= cl_spacing=`."""
    return Volume(path, line, cache_mb, il_spacing, cl_spacing)

