"""The SU trace header as a numpy record type."""
import numpy as np

from . import _zemio


def _header_dtype():
    # Names, offsets and widths come from the SU module's own header table;
    # the record is the whole 240 bytes, so the bytes no field names (210
    # on) are still there in `headers.tobytes()`.
    names, offsets, formats = [], [], []
    for name, offset, fmt in _zemio.header_fields():
        names.append(name)
        offsets.append(offset)
        formats.append(fmt)
    return np.dtype({"names": names, "formats": formats, "offsets": offsets, "itemsize": 240})


# One trace header: `tracl`, `cdp`, `offset`, `delrt`, `ns`, `dt`, `inline`,
# `crossline` and every other field, in this machine's byte order.  `d1`
# and `f1` (bytes 180 and 184) are read as integers, which is what SEG-Y
# stores there (cdpx, cdpy); `h["d1"].view("f4")` gives SU's floats.
HEADER_DTYPE = _header_dtype()


def headers_from_raw(raw):
    """The (traces, 240) bytes of a read as one record per trace."""
    return raw.view(HEADER_DTYPE).reshape(raw.shape[0])
