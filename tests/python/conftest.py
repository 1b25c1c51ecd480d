"""Fixtures of the Python package tests: volumes written by the zemio
program from the real surveys, and the program's own reads to compare with.

CTest runs these with Debian's python3, PYTHONPATH at build/python,
ZEMIO_BINARY naming the program and ZEMIO_DATA the folder of real surveys.
"""
import os
import shutil
import subprocess

import numpy as np
import pytest

ZEMIO = os.environ.get("ZEMIO_BINARY", "zemio")
DATA = os.environ.get("ZEMIO_DATA", "")

F3_SU = os.path.join(DATA, "f3_cube.su")
F3_NS = 75
VIKING_SU = os.path.join(DATA, "viking_shots.su")
VIKING_NS = 600

# F3: inlines 111-133, crosslines 875-892; the tie points are three corners.
F3_SURVEY = """survey_type=3D
survey_name=F3
survey_comment=cropped F3 block
survey_pt1_IL_CL_X_Y=111/875,620181.9/6074232.9
survey_pt2_IL_CL_X_Y=111/892,620600.0/6074400.0
survey_pt3_IL_CL_X_Y=133/875,620300.0/6074794.5
survey=il:111-133+cl:875-892
subgrid_name=all
subgrid=il:111-133[1]+cl:875-892[1]
"""

# Viking Graben shots as a 2D line of CMPs 1-126 with offsets as the
# fourth dimension: each (cmp, offset) holds one trace.
VIKING_SURVEY = """survey_type=2D
survey_name=Viking
survey_comment=
line_name=V12
line=cmp:1-126
line_CMP_X_Y=1,0/0
line_CMP_X_Y=126,1562.5/0
4thD_name=offsets
4thD=off:-3237--262[25]
"""


def su_dtype(ns):
    return np.dtype([("header", "V240"), ("samples", "<f4", (ns,))])


def read_su(path_or_bytes, ns):
    """(headers as bytes records, samples) of an SU file or stream."""
    if isinstance(path_or_bytes, bytes):
        traces = np.frombuffer(path_or_bytes, su_dtype(ns))
    else:
        traces = np.fromfile(path_or_bytes, su_dtype(ns))
    return traces["header"], traces["samples"]


def run_zemio(*args, stdin=None, check=True):
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as source:
        done = subprocess.run([ZEMIO, *args], stdin=source, capture_output=True)
    if check and done.returncode != 0:
        raise AssertionError("zemio %s failed: %s" % (" ".join(args), done.stderr.decode()))
    return done


def zemio_read(volume, query, line=None, *extra):
    """What `zemio read` writes for the query: raw SU bytes and stderr."""
    args = ["read", "file=" + volume, "query=" + query] + (["line=" + line] if line else [])
    done = run_zemio(*args, *extra, check=False)
    return done


def zemio_error(done):
    """The message of the "zemio Error: " line of a failed run."""
    assert done.returncode != 0, "zemio succeeded"
    for text in done.stderr.decode().splitlines():
        if text.startswith("zemio Error: "):
            return text[len("zemio Error: "):]
    raise AssertionError("no error line in: %s" % done.stderr.decode())


def write_volume(folder, name, survey_text, su, *options):
    survey = os.path.join(folder, name + ".survey")
    with open(survey, "w") as f:
        f.write(survey_text)
    volume = os.path.join(folder, name + ".vol")
    run_zemio("write", "file=" + volume, "survey=" + survey, *options, stdin=su)
    return volume


@pytest.fixture(scope="session")
def data():
    if not os.path.isfile(F3_SU) or not os.path.isfile(VIKING_SU):
        pytest.skip("the real surveys are not in %r (set ZEMIO_DATA)" % DATA)
    return DATA


# The F3 volumes, by storage: 8-, 16- and 32-bit samples, zlib-compressed
# (32-bit, lossless).
F3_STORAGE = {
    "8bit": ["sample_size=8"],
    "16bit": ["sample_size=16"],
    "32bit": ["sample_size=32"],
    "zlib": ["compression=zlib"],
}


@pytest.fixture(scope="session")
def f3_volumes(data, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("f3"))
    return {kind: write_volume(folder, "f3_" + kind, F3_SURVEY, F3_SU, "subgrid=all", *options)
            for kind, options in F3_STORAGE.items()}


@pytest.fixture(scope="session")
def f3_holes(data, tmp_path_factory):
    """F3 in 32 bits with every 7th trace left out: (volume, kept mask, SU
    file)."""
    folder = str(tmp_path_factory.mktemp("f3holes"))
    headers, samples = read_su(F3_SU, F3_NS)
    kept = np.arange(len(samples)) % 7 != 3
    su = os.path.join(folder, "holes.su")
    traces = np.empty(int(kept.sum()), su_dtype(F3_NS))
    traces["header"] = headers[kept]
    traces["samples"] = samples[kept]
    traces.tofile(su)
    volume = write_volume(folder, "holes", F3_SURVEY, su, "subgrid=all", "sample_size=32")
    return volume, kept, su


@pytest.fixture(scope="session")
def viking(data, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("viking"))
    return write_volume(folder, "viking", VIKING_SURVEY, VIKING_SU, "line=V12", "4thD=offsets",
                        "sample_size=32")


@pytest.fixture
def scratch(tmp_path):
    return tmp_path


def copy_volume(volume, to):
    shutil.copytree(volume, to)
    return str(to)
