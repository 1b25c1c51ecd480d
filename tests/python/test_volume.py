"""What a Volume tells about itself, how it fails, and its life."""
import glob
import os
import pickle
import signal
import sqlite3
import subprocess
import sys
import threading

import numpy as np
import pytest

import zemio
from conftest import copy_volume, run_zemio, zemio_error, zemio_read


def summary_csv(volume, line=None):
    """`zemio summary csv` as {(kind, name): [fields]}."""
    args = ["summary", "file=" + volume, "csv"] + (["line=" + line] if line else [])
    rows = {}
    for text in run_zemio(*args).stdout.decode().splitlines():
        parts = [p.strip() for p in text.split(",")]
        rows[(parts[0], parts[1])] = parts[2:]
    return rows


@pytest.mark.parametrize("storage,bits,compression", [
    ("8bit", 8, "none"), ("16bit", 16, "none"), ("32bit", 32, "none"), ("zlib", 32, "zlib"),
])
def test_summary_of_a_3d_volume_agrees_with_the_program(f3_volumes, storage, bits, compression):
    volume = f3_volumes[storage]
    csv = summary_csv(volume)
    with zemio.open(volume) as v:
        s = v.summary
    assert s["survey_type"] == "3D"
    assert s["traces"] == int(csv[("metadata", "Traces")][0]) == 414
    assert s["samples"] == int(csv[("metadata", "# of Samples")][0]) == 75
    assert s["sample_interval"] == 4000
    assert s["vertical"] == "time"
    assert s["sample_size"] == int(csv[("metadata", "Bits Per Sample")][0]) == bits
    assert s["compression"] == compression
    assert s["fields"] == ["il", "cl"]
    assert s["ranges"]["il"] == tuple(int(x) for x in csv[("header", "inline")][:3])
    assert s["ranges"]["cl"] == tuple(int(x) for x in csv[("header", "crossline")][:3])
    assert s["ranges"]["time"] == tuple(float(x) for x in csv[("header", "time")][:3])
    assert s["tile_size"] == (int(csv[("metadata", "Tile size (IL)")][0]),
                              int(csv[("metadata", "Tile size (CL)")][0]))
    assert s["bin_count"] == 1 and s["headers_stored"]


def test_summary_of_a_2d_line_with_offsets(viking):
    csv = summary_csv(viking, "V12")
    with zemio.open(viking, "V12") as v:
        s = v.summary
    assert s["survey_type"] == "2D" and s["line"] == "V12"
    assert s["traces"] == 480 and s["samples"] == 600
    assert s["fields"] == ["cmp", "off"]
    assert s["ranges"]["cmp"] == tuple(int(x) for x in csv[("header", "cdp")][:3]) == (1, 126, 1)
    assert s["ranges"]["off"] == tuple(int(x) for x in csv[("header", "offset")][:3]) == \
        (-3237, -262, 25)
    assert s["ranges"]["time"] == (0.0, 2396.0, 4.0)


def index_metadata(volume):
    (index,) = glob.glob(os.path.join(volume, "*.idx"))
    with sqlite3.connect(index) as db:
        return index, {k: bytes(v) for k, v in db.execute("SELECT key, value FROM metadata")}


def test_metadata_is_what_the_index_stores(viking, f3_volumes, scratch):
    # A 2D write stores the ranges of several header fields.
    with zemio.open(viking, "V12") as v:
        stored = v.metadata
    _, expected = index_metadata(viking)
    assert stored == expected
    assert any(k.startswith("_HDR:CMP") for k in stored)
    assert all(isinstance(k, str) and isinstance(v, bytes) for k, v in stored.items())
    assert stored["_HDR:CMP_MIN"] == b"1" and stored["_HDR:CMP_MAX"] == b"126"

    with zemio.open(f3_volumes["16bit"]) as v:
        assert v.metadata == {}

    # Values are bytes of any content; keys need not be plain ASCII.
    copy = copy_volume(viking, scratch / "md.vol")
    index, _ = index_metadata(copy)
    with sqlite3.connect(index) as db:
        db.execute("INSERT INTO metadata (key, value) VALUES (?, ?)",
                   ("processing note", b"\x00\x01 binary \xff"))
        db.execute("INSERT INTO metadata (key, value) VALUES (?, ?)", ("Sk\u00e5rv", b"2021"))
    with zemio.open(copy, "V12") as v:
        assert v.metadata["processing note"] == b"\x00\x01 binary \xff"
        assert v.metadata["Sk\u00e5rv"] == b"2021"


def damage_data_file(volume):
    """Flips a byte in the middle of the volume's first data file."""
    (data,) = [p for p in glob.glob(os.path.join(volume, "*.0"))]
    with open(data, "r+b") as f:
        f.seek(os.path.getsize(data) // 2)
        byte = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([byte[0] ^ 0x55]))


def test_every_failure_raises_with_the_programs_message(f3_volumes, viking, scratch):
    good = f3_volumes["16bit"]
    damaged = copy_volume(f3_volumes["32bit"], scratch / "damaged.vol")
    damage_data_file(damaged)
    not_a_volume = scratch / "plain-file"
    not_a_volume.write_text("not a volume\n")
    cases = [
        ("a missing volume", str(scratch / "nowhere.vol"), None, "*", 1040),
        ("a plain file", str(not_a_volume), None, "*", 1040),
        ("a line the volume lacks", good, "L7", "*", 1040),
        ("a 2D volume opened as 3D", viking, None, "*", 1040),
        ("a bad query field", good, None, "colour:1-2", 1095),
        ("a query that does not parse", good, None, "il:1-2-3", 1111),
        ("a field the volume lacks", good, None, "off:100", 1095),
        ("an arbitrary line without spacings", good, None, "al:111/875,133/892", 1095),
        ("a checksum that does not match", damaged, None, "*", 1041),
    ]
    for what, volume, line, query, code in cases:
        expected = zemio_error(zemio_read(volume, query, line))
        with pytest.raises(zemio.Error) as raised:
            with zemio.open(volume, line) as v:
                v.read(query)
        assert str(raised.value) == expected, what
        assert raised.value.code == code, what
        # The interpreter is alive and the package still reads.
        with zemio.open(good) as v:
            assert len(v.read("il:120")) == 18, what


def test_a_closed_volume_refuses_to_read(f3_volumes):
    with zemio.open(f3_volumes["16bit"]) as v:
        assert not v.closed
    assert v.closed
    with pytest.raises(zemio.Error, match="closed"):
        v.read("il:120")
    v.close()  # closing again is harmless


def test_a_volume_pickles_as_its_path_and_opens_again(viking):
    with zemio.open(viking, "V12") as v:
        expected = v.read("cmp:60").samples
        copy = pickle.loads(pickle.dumps(v))
    with copy:
        assert copy.path == os.path.abspath(viking) and copy.line == "V12"
        assert copy.read("cmp:60").samples.tobytes() == expected.tobytes()


def test_threads_share_one_volume(f3_volumes):
    with zemio.open(f3_volumes["zlib"]) as v:
        expected = {il: v.read("il:%d" % il).samples for il in range(111, 134)}
        results, failures = {}, []

        def read_all(offset):
            try:
                for k in range(40):
                    il = 111 + (k * 7 + offset) % 23
                    results[(offset, k)] = (il, v.read("il:%d" % il).samples)
            except Exception as e:  # reported below, in the main thread
                failures.append(e)

        threads = [threading.Thread(target=read_all, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not failures
    for il, samples in results.values():
        assert samples.tobytes() == expected[il].tobytes()


def test_a_hangup_still_ends_the_python_program():
    # zemio's runtime catches SIGHUP to flush writes to disk; a Python host
    # only reads, and keeps the disposition it had.
    code = ("import os, signal, time, zemio; os.kill(os.getpid(), signal.SIGHUP); "
            "time.sleep(10)")
    done = subprocess.run([sys.executable, "-c", code], timeout=60)
    assert done.returncode == -signal.SIGHUP
