"""The `dyad` command."""

import json
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

import dyad
from conftest import points
from dyad_tools import decompose
from dyad_tools.verify import CheckError, check_decomposition

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "examples", "points.csv")
SCRIPT = os.path.join(os.path.dirname(sys.executable), "dyad")


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "dyad_tools", *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def sample_coords():
    with open(SAMPLE) as f:
        return [[float(v) for v in line.split(",")] for line in f.read().splitlines()[1:]]


def test_main_job_writes_pairs_summary_check_and_picture(tmp_path):
    picture, output = tmp_path / "wspd.png", tmp_path / "pairs.jsonl"
    out = subprocess.run([SCRIPT, SAMPLE, "--check", "--plot", str(picture), "-o", str(output)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    coords = sample_coords()
    expected = dyad.build_dyad(len(coords), 2, 2.0, points(coords))
    lines = output.read_text().splitlines()
    assert [json.loads(line) for line in lines] == [[a, b] for a, b in expected]
    assert lines[0] == json.dumps([expected[0][0], expected[0][1]])
    check, wrote, summary = out.stderr.splitlines()
    ids = sum(len(a) + len(b) for a, b in expected)
    assert re.fullmatch(rf"dyad: {len(coords)} points, dim 2, s 2, {len(expected)} pairs, {ids} ids; "
                        r"decomposition [\d.]+ ms, whole run [\d.]+ (ms|s)", summary), summary
    assert check.startswith("dyad: check passed: every one of the 496 point pairs is covered exactly once")
    assert wrote == f"dyad: wrote {picture}"
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and picture.stat().st_size > 50_000


@pytest.mark.parametrize(
    "name, text",
    [
        ("plain.txt", "0 0\n3 1\n1 5\n7 2\n"),
        ("tabs.txt", "# four points\n\n0\t0\n3   1\n\n1 5\n7\t2\n"),
        ("header.csv", "x,y\n0,0\n3,1\n1,5\n7,2\n"),
        ("spaces.csv", "0, 0\n3, 1\n1, 5\n7, 2\n"),
    ],
)
def test_text_formats_give_the_same_pairs(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    out = run(str(path), "-s", "1")
    assert out.returncode == 0, out.stderr
    expected = dyad.build_dyad(4, 2, 1.0, points([[0, 0], [3, 1], [1, 5], [7, 2]]))
    assert [json.loads(line) for line in out.stdout.splitlines()] == [[a, b] for a, b in expected]


def test_npy_input_and_first_n_points(tmp_path):
    coords = np.random.default_rng(4).random((50, 3))
    np.save(tmp_path / "points.npy", coords)
    out = run(str(tmp_path / "points.npy"), "-n", "30", "--separation", "3", "--check")
    assert out.returncode == 0, out.stderr
    expected = dyad.build_dyad(30, 3, 3.0, points(coords.tolist()))
    assert [json.loads(line) for line in out.stdout.splitlines()] == [[a, b] for a, b in expected]
    assert "dyad: 30 points, dim 3, s 3," in out.stderr


@pytest.mark.parametrize(
    "files, args, message",
    [
        ({}, ["missing.csv"], "missing.csv: no such file"),
        ({"empty.csv": ""}, ["empty.csv"], "empty.csv: no points in the file"),
        ({"ragged.csv": "0,0\n1,2,3\n"}, ["ragged.csv"], "ragged.csv, line 2: 3 values, but the first point has 2"),
        ({"words.csv": "0,0\n1,x\n"}, ["words.csv"], "words.csv, line 2: not a number in '1,x'"),
        ({"gap.csv": "1,2,3\n3,,4\n"}, ["gap.csv"], "gap.csv, line 2: an empty value in '3,,4'"),
        ({"end.csv": "1,2\n3,4,\n"}, ["end.csv"], "end.csv, line 2: an empty value in '3,4,'"),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "--format", "npz"], "--format npz writes a file: give it with -o FILE"),
        ({"dup.csv": "0,0\n1,1\n0,0\n"}, ["dup.csv"], "point 0 and point 2 are equal"),
        ({"nan.csv": "0,0\nnan,1\n"}, ["nan.csv"], "point 1 has a non-finite coordinate"),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "-n", "5"], "n = 5 exceeds the number of points (2)"),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "-s", "inf"], "s must be a finite number"),
        ({"p.csv": "0,0,0\n1,1,1\n"}, ["p.csv", "--plot", "x.png"], "--plot draws 2-D points"),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "-o", "no/such/dir/pairs.jsonl"],
         "cannot write --output no/such/dir/pairs.jsonl: no folder no/such/dir"),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "--plot", "no/dir/x.png"], "cannot write --plot no/dir/x.png: no folder"),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "-o", "."], "cannot write the pairs to ."),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "-s", "two"], "argument -s/--separation: invalid float value"),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "--frobnicate"], "unrecognized arguments: --frobnicate"),
        ({}, [], "the following arguments are required: FILE"),
        ({"bad.npy": b"not an array"}, ["bad.npy"], "bad.npy: not a NumPy array file"),
        ({"bin.csv": b"\xff\xfe\x00\x81"}, ["bin.csv"], "bin.csv: cannot read it as text"),
    ],
)
def test_bad_files_and_options_get_one_line_and_a_failing_exit(tmp_path, files, args, message):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content if isinstance(content, bytes) else content.encode())
    out = run(*args, cwd=tmp_path)
    assert out.returncode != 0
    lines = out.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("dyad: error: "), out.stderr
    assert message in lines[0]


@pytest.mark.parametrize("array", [np.arange(5.0), np.zeros((0, 2)), np.array([["a", "b"]])],
                         ids=["one-dimensional", "no-rows", "strings"])
def test_npy_arrays_that_are_not_points(tmp_path, array):
    np.save(tmp_path / "a.npy", array)
    out = run(str(tmp_path / "a.npy"))
    assert out.returncode == 1 and out.stderr.startswith("dyad: error: ") and len(out.stderr.splitlines()) == 1


def test_check_refuses_more_points_than_it_can_cover_before_decomposing(tmp_path):
    np.save(tmp_path / "big.npy", np.random.default_rng(1).random((10_001, 1)))
    out = run(str(tmp_path / "big.npy"), "--check", "-o", str(tmp_path / "pairs.jsonl"))
    assert out.returncode == 1
    assert out.stderr.splitlines() == ["dyad: error: --check covers all n(n-1)/2 point pairs and handles up to "
                                       "10,000 points, not 10,001; leave it out to decompose this many"]
    assert not (tmp_path / "pairs.jsonl").exists()


def test_npz_holds_the_arrays(tmp_path):
    X = np.random.default_rng(6).random((500, 3))
    np.save(tmp_path / "points.npy", X)
    out = run(str(tmp_path / "points.npy"), "--format", "npz", "-o", str(tmp_path / "wspd.npz"), "-s", "1.5")
    assert out.returncode == 0, out.stderr
    d = decompose(X, 1.5)
    with np.load(tmp_path / "wspd.npz") as saved:
        assert sorted(saved.files) == sorted(["order", "start", "stop", "left", "right", "center", "radius",
                                               "pairs"])
        for name in saved.files:
            assert np.array_equal(saved[name], getattr(d, name)), name


def test_unique_drops_repeats_and_keeps_row_numbers(tmp_path):
    rows = [[0, 0], [1, 0], [0, 0], [5, 5], [1, 0], [-0.0, 0], [2, 7]]
    (tmp_path / "repeats.csv").write_text("\n".join(f"{x},{y}" for x, y in rows) + "\n")
    out = run(str(tmp_path / "repeats.csv"), "--unique", "--check")
    assert out.returncode == 0, out.stderr
    kept = [0, 1, 3, 6]
    expected = [[[kept[i] for i in a], [kept[i] for i in b]]
                for a, b in dyad.build_dyad(4, 2, 2.0, points([rows[k] for k in kept]))]
    assert [json.loads(line) for line in out.stdout.splitlines()] == expected
    assert out.stderr.splitlines()[0] == "dyad: --unique dropped 3 repeated points"
    assert "dyad: check passed" in out.stderr and "dyad: 4 points, dim 2" in out.stderr


def test_a_closed_pipe_ends_the_command_quietly(tmp_path):
    np.save(tmp_path / "big.npy", np.random.default_rng(7).random((100_000, 2)))
    command = f"{sys.executable} -m dyad_tools {tmp_path / 'big.npy'} | head -2"
    out = subprocess.run(["bash", "-o", "pipefail", "-c", command], capture_output=True, text=True, timeout=120)
    assert len(out.stdout.splitlines()) == 2
    assert out.stderr == ""
    assert out.returncode == 128 + signal.SIGPIPE


def test_a_picture_goes_exactly_where_it_was_asked(tmp_path):
    out = run(SAMPLE, "--plot", "noext", "-o", os.devnull, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "dyad: wrote noext" in out.stderr.splitlines()
    assert os.listdir(tmp_path) == ["noext"]
    assert (tmp_path / "noext").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_check_finds_what_is_wrong():
    coords = [[0.0], [1.0], [10.0], [11.0]]
    good = [([3], [2]), ([1], [0]), ([3, 2], [1, 0])]
    assert "all 3 pairs are well separated" in check_decomposition(coords, 4, 1, 2.0, good)
    # gap 9 against rmax 0.5: separated for s below 18 only
    with pytest.raises(CheckError, match=r"pair 2 \(2 and 2 points\) is not well separated"):
        check_decomposition(coords, 4, 1, 20.0, good)
    for pairs, words in [
        (good[:2], "points 0 and 2 are covered 0 times"),
        (good + [([0], [3])], "points 0 and 3 are covered 2 times"),
        ([([3], []), ([1], [0])], "pair 0 has an empty list"),
        ([([3, 3], [2])], "pair 0 lists a point twice"),
        ([([4], [2])], "pair 0 holds an id outside 0 .. 3"),
    ]:
        with pytest.raises(CheckError, match=words):
            check_decomposition(coords, 4, 1, 2.0, pairs)


def test_json_lines_fill_a_buffer_with_whole_lines_only():
    from dyad_tools import _decompose

    d = decompose(np.array([[0.0], [1.0], [10.0], [11.0]]), 2.0)
    expected = "".join(json.dumps([a, b]) + "\n" for a, b in d.to_lists()).encode()
    buffer = bytearray(40)  # room for one line by the bound: 13 bytes an id and 8 a line
    written, following = _decompose.json_lines(buffer, d.order, d.start, d.stop, d.pairs, 0)
    assert (written, following) == (len(b"[[3], [2]]\n"), 1)
    assert _decompose.json_lines(bytearray(10), d.order, d.start, d.stop, d.pairs, 2) == (0, 2)
    big = bytearray(1000)
    written, following = _decompose.json_lines(big, d.order, d.start, d.stop, d.pairs, 0)
    assert following == 3 and bytes(big[:written]) == expected


@pytest.mark.parametrize("unique", [False, True])
def test_emst_writes_the_tree_as_csv_and_plot_draws_it(tmp_path, unique):
    coords = np.array(sample_coords())
    source = tmp_path / "points.csv"
    rows = np.concatenate([coords, coords[:3]]) if unique else coords  # repeats need --unique
    np.savetxt(source, rows, delimiter=",")
    tree, picture = tmp_path / "tree.csv", tmp_path / "tree.png"
    out = run(str(source), "-o", os.devnull, "--emst", str(tree), "--plot", str(picture),
              *(["--unique"] if unique else []))
    assert out.returncode == 0, out.stderr
    assert f"dyad: wrote {tree}" in out.stderr.splitlines()
    lines = tree.read_text().splitlines()
    assert lines[0] == "i,j,length"
    from dyad_tools import emst

    edges, lengths = emst(coords)
    assert lines[1:] == [f"{i},{j},{length!r}" for (i, j), length in zip(edges.tolist(), lengths.tolist())]
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".emst-")]


def test_emst_into_a_missing_folder_is_refused_before_computing(tmp_path):
    out = run(SAMPLE, "--emst", str(tmp_path / "nowhere" / "tree.csv"))
    assert out.returncode == 1
    assert "cannot write --emst" in out.stderr
