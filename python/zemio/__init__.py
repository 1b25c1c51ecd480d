"""Brick volumes of seismic traces as numpy arrays.

    import zemio
    with zemio.open("f3.vol") as volume:
        section = volume.read("il:120")       # every crossline of inline 120
        section.samples                       # float32, (traces, samples)
        section.headers["crossline"]          # SU header fields by name

Queries are those of `zemio read`.  A volume stays open, with its tile
cache, until it is closed; `Volume.to_dask()` gives a lazy Dask array of a
3D volume.  Every failure raises `zemio.Error` with zemio's message.
"""
from ._zemio import Error
from ._headers import HEADER_DTYPE
from ._volume import Traces, Volume, open

__all__ = ["Error", "HEADER_DTYPE", "Traces", "Volume", "open"]
