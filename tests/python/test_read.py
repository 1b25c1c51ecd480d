"""Volume.read returns what `zemio read` writes: the same traces in the same
order, the same header bytes and the same sample bits."""
import pickle

import numpy as np
import pytest

import zemio
from conftest import F3_NS, F3_SU, VIKING_NS, VIKING_SU, read_su, zemio_read

# (storage, query, read options): every F3 storage with the shapes of query
# a user asks for -- a line each way, ranges backwards and stepped, spread
# values, windows and slices, and the whole cube.
F3_CASES = [
    (storage, query, options)
    for storage in ("8bit", "16bit", "32bit", "zlib")
    for query, options in [
        ("il:120", {}),
        ("cl:880", {}),
        ("cl:892-875[-3]+il:133-111[-5]", {}),
        ("il:111-133(4)+cl:*(3)", {}),
        ("time:100", {}),
        ("time:100", {"full_headers": True}),
        ("il:115-118+time:40-120", {}),
        ("il:125+cl:880+time:0-5000", {}),
        ("il:120,120,112+cl:880-878[-1]", {}),
        ("cl:880-885+il:130-112[-6]+time:100-150", {}),
        ("*", {}),
    ]
]

# Read options and the `zemio read` arguments that ask for the same.
CLI_OPTIONS = {
    "pad": lambda on: ["pad_query"] if on else [],
    "full_headers": lambda on: ["full_headers"] if on else [],
    "il_spacing": lambda metres: ["il_spacing=%g" % metres],
    "cl_spacing": lambda metres: ["cl_spacing=%g" % metres],
    "nearby_points": lambda on: ["3d_arbline"] if on else [],
}


def check_same_as_program(volume, query, options, ns, line=None):
    with zemio.open(volume, line) as v:
        mine = v.read(query, **options)
        # Samples alone are the same samples, also where the read takes
        # another way to them.
        bare = v.read(query, headers=False, **options)
    cli = [argument for k, value in options.items() for argument in CLI_OPTIONS[k](value)]
    done = zemio_read(volume, query, line, *cli)
    assert done.returncode == 0, done.stderr.decode()
    width = mine.samples.shape[1]
    headers, samples = read_su(done.stdout, width)
    assert mine.samples.dtype == np.float32
    assert mine.samples.shape == (len(samples), width)
    assert len(mine) > 0
    # Bit for bit: NaN patterns and the sign of zero included.
    assert mine.samples.tobytes() == samples.tobytes()
    assert mine.headers.tobytes() == headers.tobytes()
    assert bare.headers is None
    assert bare.samples.dtype == np.float32 and bare.samples.shape == mine.samples.shape
    assert bare.samples.tobytes() == samples.tobytes()
    assert np.array_equal(bare.times, mine.times)
    return mine


@pytest.mark.parametrize("storage,query,options", F3_CASES)
def test_f3_reads_match_the_program(f3_volumes, storage, query, options):
    check_same_as_program(f3_volumes[storage], query, options, F3_NS)


@pytest.mark.parametrize("query,options", [
    ("il:111-113", {}),
    ("il:111-113", {"pad": True}),
    ("cl:884+il:*[-1]", {"pad": True}),
    ("time:100", {"pad": True}),
    ("time:100", {}),
    ("*", {}),
    ("il:100-140[5]+cl:870-880+time:0-40", {"pad": True}),
])
def test_reads_of_a_volume_with_holes_match_the_program(f3_holes, query, options):
    volume, kept, _ = f3_holes
    mine = check_same_as_program(volume, query, options, F3_NS)
    if options.get("pad"):
        # A padded read has a NaN trace wherever the survey lost one.
        missing = np.isnan(mine.samples).all(axis=1)
        assert missing.any() and not missing.all()
        assert (mine.headers["trid"][missing] == 30000).all()


@pytest.mark.parametrize("query", ["cmp:60", "cmp:1-10+off:-3237--2000", "off:-262+cmp:*[-1]",
                                   "cmp:100+time:1000-1400"])
def test_viking_reads_match_the_program(viking, query):
    check_same_as_program(viking, query, {}, VIKING_NS, line="V12")


def test_a_32_bit_volume_returns_its_input_unchanged(f3_volumes):
    headers, samples = read_su(F3_SU, F3_NS)
    with zemio.open(f3_volumes["32bit"]) as v:
        cube = v.read("*")
    # The input is inline-sorted, which is the order of "*".
    assert cube.samples.tobytes() == samples.tobytes()
    assert cube.headers.tobytes() == headers.tobytes()
    assert list(cube.headers["inline"][:3]) == [111, 111, 111]
    assert list(cube.headers["crossline"][:3]) == [875, 876, 877]
    assert cube.times[0] == 4.0 and cube.times[1] - cube.times[0] == 4.0


def test_a_cmp_gather_comes_with_its_offsets(viking):
    headers, samples = read_su(VIKING_SU, VIKING_NS)
    records = np.frombuffer(headers.tobytes(), zemio.HEADER_DTYPE)
    with zemio.open(viking, "V12") as v:
        gather = v.read("cmp:60")
    expected = np.flatnonzero(records["cdp"] == 60)
    expected = expected[np.argsort(records["offset"][expected])]
    assert len(gather) == len(expected) == 4
    assert list(gather.headers["offset"]) == list(records["offset"][expected])
    assert (gather.headers["cdp"] == 60).all()
    assert gather.samples.tobytes() == samples[expected].tobytes()


def test_header_fields_sit_where_the_su_header_has_them(f3_volumes):
    with zemio.open(f3_volumes["32bit"]) as v:
        trace = v.read("il:120+cl:880").headers
    raw = trace.tobytes()
    as_int = lambda offset, size: int.from_bytes(raw[offset:offset + size], "little", signed=True)
    table = [("tracl", 0, 4), ("cdp", 20, 4), ("offset", 36, 4), ("delrt", 108, 2),
             ("ns", 114, 2), ("dt", 116, 2), ("inline", 188, 4), ("crossline", 192, 4)]
    for name, offset, size in table:
        assert trace[name][0] == as_int(offset, size), name
    assert (trace["inline"][0], trace["crossline"][0], trace["ns"][0], trace["dt"][0]) == \
        (120, 880, F3_NS, 4000)
    assert zemio.HEADER_DTYPE.itemsize == 240


def test_a_query_matching_nothing_gives_no_traces(f3_volumes):
    with zemio.open(f3_volumes["16bit"]) as v:
        empty = v.read("il:500")
        assert len(empty) == 0
        assert empty.samples.shape == (0, F3_NS)
        assert len(empty.headers) == 0


ROUTE = "al:111/875,120/890,133/892"

# (storage, query, options): arbitrary lines, interpolated and as the grid
# traces near them, with a window, and along one inline (which needs only
# the crossline spacing).
ARBLINE_CASES = [
    (storage, query, options)
    for storage in ("32bit", "16bit", "zlib")
    for query, options in [
        (ROUTE + "[25]", {"il_spacing": 25, "cl_spacing": 25}),
        (ROUTE + "[40]+time:100-200", {"il_spacing": 25, "cl_spacing": 25}),
        (ROUTE + "[30]", {"il_spacing": 25, "cl_spacing": 25, "nearby_points": True}),
        ("al:120/875,120/892", {"cl_spacing": 12.5}),
    ]
]


@pytest.mark.parametrize("storage,query,options", ARBLINE_CASES)
def test_arbitrary_lines_match_the_program(f3_volumes, storage, query, options):
    check_same_as_program(f3_volumes[storage], query, options, F3_NS)


def test_an_arbitrary_line_by_missing_traces_matches_the_program(f3_holes):
    volume, _, _ = f3_holes
    line = check_same_as_program(volume, ROUTE + "[25]", {"il_spacing": 25, "cl_spacing": 25},
                                 F3_NS)
    # Points next to a lost trace are NaN traces, the others are not.
    missing = np.isnan(line.samples).all(axis=1)
    assert missing.any() and not missing.all()


def test_spacings_given_at_open_measure_every_line(f3_volumes):
    volume = f3_volumes["32bit"]
    with zemio.open(volume) as v:
        asked = v.read(ROUTE, il_spacing=25, cl_spacing=25)
    with zemio.open(volume, il_spacing=25, cl_spacing=25) as v:
        assert v.read(ROUTE).samples.tobytes() == asked.samples.tobytes()
        # A read's own spacing wins: twice the metres, more points.
        assert len(v.read(ROUTE, il_spacing=50, cl_spacing=50)) > len(asked)
        again = pickle.loads(pickle.dumps(v))
    with again:
        assert again.read(ROUTE).samples.tobytes() == asked.samples.tobytes()
