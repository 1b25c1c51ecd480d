"""python3 -m zemio quicklook / foldmap: the pictures are written and show
something."""
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import VIKING_SU, run_zemio


def run_module(*args):
    return subprocess.run([sys.executable, "-m", "zemio", *args], capture_output=True,
                          timeout=120)


def check_picture(path):
    import matplotlib.image
    assert os.path.getsize(path) > 5000
    image = matplotlib.image.imread(path)
    height, width = image.shape[:2]
    assert 300 <= height <= 2000 and 300 <= width <= 2000
    # Not blank: many colours, and a good share of the picture not white.
    pixels = image[..., :3].reshape(-1, 3)
    assert len(np.unique((pixels * 255).astype(np.uint8), axis=0)) > 50
    assert (pixels.min(axis=1) < 0.9).mean() > 0.2


@pytest.mark.parametrize("volume,query,line", [
    ("16bit", "il:120", None),                # a section along an inline
    ("16bit", "cl:880+time:100-200", None),   # a window of a crossline
    ("zlib", "time:100", None),             # a time slice: a map
    ("viking", "cmp:60", "V12"),              # a CMP gather across its offsets
])
def test_quicklook_draws_the_section(f3_volumes, viking, scratch, volume, query, line):
    path = viking if volume == "viking" else f3_volumes[volume]
    out = str(scratch / "look.png")
    done = run_module("quicklook", path, query, out, *(["line=" + line] if line else []))
    assert done.returncode == 0, done.stderr.decode()
    check_picture(out)


def test_foldmap_draws_a_3d_map_and_a_2d_line(f3_holes, scratch):
    # F3 with holes in its grid, and the Viking line's CMPs.
    for su, options in [(f3_holes[2], []), (VIKING_SU, ["line=V"])]:
        fold = str(scratch / ("fold-%d.txt" % len(options)))
        run_zemio("analyse", "survey=" + str(scratch / "survey.txt"), "fold_map=" + fold,
                  *options, stdin=su)
        out = str(scratch / "fold.png")
        done = run_module("foldmap", fold, out)
        assert done.returncode == 0, done.stderr.decode()
        check_picture(out)
        os.remove(str(scratch / "survey.txt"))


@pytest.mark.parametrize("args,status,message", [
    (["quicklook", "{f3}", "colour:1", "{out}"], 1, 'zemio Error: Invalid query field "colour"'),
    (["quicklook", "{f3}", "il:500", "{out}"], 1, "zemio Error: the query"),
    (["quicklook", "{f3}", "il:120", "{out}", "lines=x"], 2, "usage:"),
    (["foldmap", "{nowhere}", "{out}"], 1, "zemio Error: cannot read the fold map"),
    (["draw"], 2, "usage:"),
])
def test_command_line_failures(f3_volumes, scratch, args, status, message):
    names = {"f3": f3_volumes["16bit"], "out": str(scratch / "x.png"),
             "nowhere": str(scratch / "nowhere.txt")}
    done = run_module(*[a.format(**names) for a in args])
    assert done.returncode == status
    assert message in done.stderr.decode()
    assert not os.path.exists(names["out"])
