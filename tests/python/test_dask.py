"""Volume.to_dask: lazy reads in the worker processes of a cluster."""
import numpy as np
import pytest

import zemio
import zemio._dask
from conftest import F3_SU, write_volume

# F3 on a subgrid that starts before its data (inline 105, crossline 870),
# in tiles of 10 x 8: the first chunks are the parts of tiles the data
# reaches.
SHIFTED_SURVEY = """survey_type=3D
survey_name=F3 shifted
survey_pt1_IL_CL_X_Y=101/860,620181.9/6074232.9
survey_pt2_IL_CL_X_Y=101/900,620600.0/6074400.0
survey_pt3_IL_CL_X_Y=140/860,620300.0/6074794.5
survey=il:101-140+cl:860-900
subgrid_name=shifted
subgrid=il:105-133[1]+cl:870-892[1]
"""


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


def grid_of(volume):
    """The whole grid of a 3D volume read with pad_query: (il, cl, samples)."""
    s = volume.summary
    il0, il1, il_step = s["ranges"]["il"]
    cl0, cl1, cl_step = s["ranges"]["cl"]
    nil = (il1 - il0) // il_step + 1
    ncl = (cl1 - cl0) // cl_step + 1
    return volume.read("il:*+cl:*", pad=True).samples.reshape(nil, ncl, s["samples"])


def test_a_cluster_computes_the_volume_lazily_in_its_workers(client, f3_volumes, f3_holes):
    cases = [f3_volumes["16bit"], f3_volumes["zlib"], f3_holes[0]]
    for path in cases:
        with zemio.open(path) as v:
            array = v.to_dask()
            expected = grid_of(v)
            tiles = v.summary["tile_size"]
        assert array.shape == (23, 18, 75) and array.dtype == np.float32
        # Chunks follow the tiles: F3's grid starts on a tile corner.
        assert array.chunks[0][0] == tiles[0] and array.chunks[1][0] == tiles[1]
        assert array.npartitions > 1
        computed = client.compute(array).result()
        assert computed.tobytes() == expected.tobytes()
        # A slice reads only the chunks it needs, and agrees too.
        part = client.compute(array[5:9, 2, 10:20]).result()
        assert part.tobytes() == expected[5:9, 2, 10:20].tobytes()

    # The reads happened in the workers, each opening the volumes itself.
    opened = client.run(zemio._dask.opened_here)
    assert len(opened) == 2
    assert set().union(*[set(p for p, _ in o) for o in opened.values()]) == set(cases)


def test_chunks_are_the_tiles_the_data_reaches(client, data, tmp_path):
    path = write_volume(str(tmp_path), "shifted", SHIFTED_SURVEY, F3_SU, "subgrid=shifted",
                        "tile_size=10,8")
    with zemio.open(path) as v:
        assert v.summary["tile_size"] == (10, 8)
        array = v.to_dask()
        expected = grid_of(v)
    # Inlines 111-133 in tiles from 105: 111-114, 115-124, 125-133.
    # Crosslines 875-892 in tiles from 870: 875-877, 878-885, 886-892.
    assert array.chunks == ((4, 10, 9), (3, 8, 7), (75,))
    assert client.compute(array).result().tobytes() == expected.tobytes()


def test_absent_traces_are_nan(client, f3_holes):
    path, kept, _ = f3_holes
    with zemio.open(path) as v:
        array = v.to_dask()
    values = client.compute(array).result()
    # F3 is complete and inline-sorted, so trace n is at (n // 18, n % 18).
    missing = np.isnan(values).all(axis=2).reshape(-1)
    assert (missing == ~kept).all()


def test_a_pickled_volume_reopens_in_a_worker(client, f3_volumes):
    with zemio.open(f3_volumes["32bit"]) as v:
        expected = v.read("il:120").samples
        remote = client.submit(lambda volume: volume.read("il:120").samples, v).result()
    assert remote.tobytes() == expected.tobytes()


@pytest.mark.parametrize("volume,line,why", [
    ("viking", "V12", "3D"),
])
def test_only_3d_volumes_with_one_trace_per_location(request, volume, line, why):
    with zemio.open(request.getfixturevalue(volume), line) as v:
        with pytest.raises(zemio.Error, match=why):
            v.to_dask()
