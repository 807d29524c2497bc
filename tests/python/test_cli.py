"""The `dyad` command."""

import io
import json
import os
import pickle
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

import dyad
from conftest import points, with_broken_deflate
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
        ({"short.csv": "x,y\n0,0\n1\n"}, ["short.csv"], "short.csv, line 3: 1 value, but the header has 2"),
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
        ({"bad.npy": b"not an array"}, ["bad.npy"], "bad.npy: not a NumPy .npy array"),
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
    d.save(tmp_path / "saved.npz")
    with np.load(tmp_path / "wspd.npz") as written, np.load(tmp_path / "saved.npz") as saved:
        assert sorted(written.files) == sorted(saved.files) == sorted(
            ["order", "start", "stop", "left", "right", "center", "radius", "pairs", "n", "dim", "s"])
        for name in saved.files:
            assert written[name].dtype == saved[name].dtype, name
            assert np.array_equal(written[name], saved[name]), name
        for name in ["order", "start", "stop", "left", "right", "center", "radius", "pairs"]:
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


# 1,000 points make JSON lines that one write holds; 100,000 take several.
@pytest.mark.parametrize("rows", [1_000, 100_000])
def test_a_closed_pipe_ends_the_command_quietly(tmp_path, rows):
    np.save(tmp_path / "big.npy", np.random.default_rng(7).random((rows, 2)))
    command = f"{sys.executable} -m dyad_tools {tmp_path / 'big.npy'} | head -2"
    out = subprocess.run(["bash", "-o", "pipefail", "-c", command], capture_output=True, text=True, timeout=120)
    assert len(out.stdout.splitlines()) == 2
    assert out.stderr == ""
    assert out.returncode == 128 + signal.SIGPIPE


def test_a_full_standard_output_is_named_as_such():
    with open("/dev/full", "w") as full:
        out = subprocess.run([sys.executable, "-m", "dyad_tools", SAMPLE], stdout=full, stderr=subprocess.PIPE,
                             text=True, timeout=120)
    assert (out.returncode, out.stderr) == (
        1, "dyad: error: cannot write the pairs to standard output: No space left on device\n")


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


class Trickle(io.BytesIO):
    """A binary output that takes at most 100 bytes a write, as a pipe
    takes what fits when its reader has gone."""

    def write(self, data):
        return super().write(bytes(data[:100]))


def test_json_lines_are_written_whole_through_short_writes():
    from dyad_tools import cli

    d = decompose(np.random.default_rng(3).random((200, 2)), 2.0)
    out = Trickle()
    cli._write_json_lines(d, d.order, out, None)
    assert out.getvalue() == "".join(json.dumps([a, b]) + "\n" for a, b in d.to_lists()).encode()


FOUR = [[0, 0], [3, 1], [1, 5], [7, 2]]


def four_point_pairs(s=1.0):
    return [[a, b] for a, b in dyad.build_dyad(4, 2, s, points(FOUR))]


@pytest.mark.parametrize(
    "name, text",
    [
        ("bom.csv", "\ufeff0,0\n3,1\n1,5\n7,2\n"),
        ("bom-header.csv", "\ufeffx,y\n0,0\n3,1\n1,5\n7,2\n"),
        ("comments.txt", "x y # a header\n0 0 # the origin\n3 1\n# a whole-line comment\n1 5#\n7 2   # last\n"),
        ("quoted.csv", '"x","y"\n"0","0"\n3,1\n1,5\n7,2\n'),
        ("crlf.csv", "x,y\r\n0,0\r\n3,1\r\n1,5\r\n7,2\r\n"),
    ],
)
def test_byte_order_marks_comments_and_quotes(tmp_path, name, text):
    (tmp_path / name).write_text(text, encoding="utf-8", newline="")
    out = run(str(tmp_path / name), "-s", "1")
    assert out.returncode == 0, out.stderr
    assert [json.loads(line) for line in out.stdout.splitlines()] == four_point_pairs()


@pytest.mark.parametrize("suffix, opener", [(".gz", "gzip"), (".bz2", "bz2"), (".xz", "lzma")])
def test_compressed_text_is_read_by_its_suffix(tmp_path, suffix, opener):
    import importlib

    path = tmp_path / f"points.csv{suffix}"
    with importlib.import_module(opener).open(path, "wt") as f:
        f.write("x,y\n" + "".join(f"{x},{y}\n" for x, y in FOUR))
    out = run(str(path), "-s", "1")
    assert out.returncode == 0, out.stderr
    assert [json.loads(line) for line in out.stdout.splitlines()] == four_point_pairs()


@pytest.mark.parametrize(
    "command",
    [
        "{dyad} <(cat {file}) -s 1",  # process substitution: /dev/fd/N
        "cat {file} | {dyad} - -s 1",
        "{dyad} - -s 1 < {file}",
        "{dyad} /dev/stdin -s 1 < {file}",
    ],
    ids=["process-substitution", "pipe-to-dash", "redirect-to-dash", "dev-stdin"],
)
def test_pipes_and_standard_input(tmp_path, command):
    (tmp_path / "p.txt").write_text("".join(f"{x} {y}\n" for x, y in FOUR))
    line = command.format(dyad=f"{sys.executable} -m dyad_tools", file=tmp_path / "p.txt")
    out = subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert [json.loads(line) for line in out.stdout.splitlines()] == four_point_pairs()


@pytest.mark.parametrize(
    "command",
    [
        "{dyad} <(cat p.npy) -s 1",
        "cat p.npz | {dyad} - -s 1",
        "{dyad} - -s 1 < p.npy",
        "{dyad} <(gzip -c p.txt) -s 1",
        "bzip2 -c p.txt | {dyad} - -s 1",
        "{dyad} <(xz -c p.txt) -s 1",
        "gzip -c p.txt > packed.txt && {dyad} packed.txt -s 1",
        "mkfifo pipe.npz && (cat p.npz > pipe.npz &) && {dyad} pipe.npz -s 1",
    ],
    ids=["npy-substituted", "npz-piped", "npy-redirected", "gzip-substituted", "bzip2-piped", "xz-substituted",
         "gzip-named-txt", "npz-named-pipe"],
)
def test_a_name_that_does_not_say_the_format_is_read_by_its_first_bytes(tmp_path, command):
    (tmp_path / "p.txt").write_text("x y\n" + "".join(f"{x} {y}\n" for x, y in FOUR))
    np.save(tmp_path / "p.npy", np.array(FOUR, dtype=float))
    np.savez(tmp_path / "p.npz", points=np.array(FOUR, dtype=float))
    line = command.format(dyad=f"{sys.executable} -m dyad_tools")
    out = subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert [json.loads(line) for line in out.stdout.splitlines()] == four_point_pairs()


@pytest.mark.parametrize(
    "arrays",
    [{"points": np.array(FOUR, dtype=float), "labels": np.arange(4)}, {"xy": np.array(FOUR, dtype=np.int16)}],
    ids=["named-points", "only-array"],
)
def test_npz_input(tmp_path, arrays):
    np.savez(tmp_path / "p.npz", **arrays)
    out = run(str(tmp_path / "p.npz"), "-s", "1")
    assert out.returncode == 0, out.stderr
    assert [json.loads(line) for line in out.stdout.splitlines()] == four_point_pairs()


def test_npy_format_version_3_is_read(tmp_path):
    with open(tmp_path / "p.npy", "wb") as f:
        np.lib.format.write_array(f, np.array(FOUR, dtype=float), version=(3, 0))
    out = run(str(tmp_path / "p.npy"), "-s", "1")
    assert out.returncode == 0, out.stderr
    assert [json.loads(line) for line in out.stdout.splitlines()] == four_point_pairs()


AIRPORTS = (
    "name,city,latitude,longitude\n"
    '"Heathrow, London",London,51.47,-0.4543\n'
    "Schiphol,Amsterdam,52.31,4.76  # a comment\n"
    "Tegel,Berlin,52.55,13.29\n"
    '"Charles de Gaulle",Paris,49.01,2.55\n'
    "Barajas,,40.47,-3.56\n"
)
AIRPORT_XY = [[-0.4543, 51.47], [4.76, 52.31], [13.29, 52.55], [2.55, 49.01], [-3.56, 40.47]]


@pytest.mark.parametrize("columns", ["longitude,latitude", "3,2", "longitude,2"])
def test_columns_by_name_or_position(tmp_path, columns):
    (tmp_path / "airports.csv").write_text(AIRPORTS)
    out = run(str(tmp_path / "airports.csv"), "--columns", columns)
    assert out.returncode == 0, out.stderr
    expected = dyad.build_dyad(5, 2, 2.0, points(AIRPORT_XY))
    assert [json.loads(line) for line in out.stdout.splitlines()] == [[a, b] for a, b in expected]


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_every_npy_format_version_is_read(tmp_path, version):
    X = np.random.default_rng(11).random((20, 2))
    with open(tmp_path / "p.npy", "wb") as f:
        np.lib.format.write_array(f, X, version=version)
    out = run(str(tmp_path / "p.npy"))
    assert out.returncode == 0, out.stderr
    assert [json.loads(line) for line in out.stdout.splitlines()] == [[a, b] for a, b in decompose(X).to_lists()]


def test_columns_of_an_npy_array_by_position(tmp_path):
    X = np.random.default_rng(3).random((40, 4))
    np.save(tmp_path / "p.npy", X)
    out = run(str(tmp_path / "p.npy"), "--columns", "3,1")
    assert out.returncode == 0, out.stderr
    expected = dyad.build_dyad(40, 2, 2.0, points(X[:, [3, 1]].tolist()))
    assert [json.loads(line) for line in out.stdout.splitlines()] == [[a, b] for a, b in expected]


def npy_header_claiming(shape):
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": "<f8", "fortran_order": False, "shape": shape})
    return header.getvalue() + bytes(64)


def npy_with_header(text, version=b"\x01\x00"):
    """A .npy file whose header is `text`, padded as NumPy pads it, with 48 bytes of data."""
    header = text.encode() + b" " * (53 - len(text)) + b"\n"
    return b"\x93NUMPY" + version + len(header).to_bytes(2, "little") + header + bytes(48)


def npz_with_broken_deflate():
    buffer = io.BytesIO()
    np.savez_compressed(buffer, points=np.arange(40.0).reshape(20, 2))
    return with_broken_deflate(buffer.getvalue())


def gzip_with_broken_deflate():
    import gzip

    data = bytearray(gzip.compress(b"".join(b"%d,%d\n" % (i, i * i) for i in range(100))))
    data[10:14] = b"\xff\xff\xff\xff"  # the deflate stream follows the 10-byte gzip header
    return bytes(data)


def zipped_npz():
    buffer = io.BytesIO()
    np.savez(buffer, a=np.ones((2, 2)), b=np.zeros(3))
    return buffer.getvalue()


@pytest.mark.parametrize(
    "files, args, message",
    [
        ({}, ["."], ".: is a directory"),
        ({"z.npy": zipped_npz()}, ["z.npy"], "z.npy: not a NumPy .npy array"),
        ({"p.npy": pickle.dumps([[0.0, 1.0]])}, ["p.npy"], "p.npy: not a NumPy .npy array"),
        ({"e.npy": b""}, ["e.npy"], "e.npy: an empty file, not a NumPy .npy array"),
        ({"v.npy": b"\x93NUMPY\x09\x00" + bytes(64)}, ["v.npy"],
         "v.npy: a NumPy .npy array of format version 9.0, which dyad does not read"),
        ({"huge.npy": npy_header_claiming((10**12, 2))}, ["huge.npy"],
         "claims an array of shape (1000000000000, 2) of float64, which would need 16 TB"),
        ({"two.npz": zipped_npz()}, ["two.npz"], "two.npz: holds the arrays a, b; dyad reads the one named 'points'"),
        ({"t.npy": npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 2 }")}, ["t.npy"],
         "t.npy: not a NumPy .npy array (its header: "),
        ({"n.npy": npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (-3, -2), }")}, ["n.npy"],
         "n.npy: not a NumPy .npy array (its header gives the shape (-3, -2))"),
        ({"b.npy": npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (True, 2), }")}, ["b.npy"],
         "b.npy: not a NumPy .npy array (its header gives the shape (True, 2))"),
        ({"g.csv.gz": gzip_with_broken_deflate()}, ["g.csv.gz"], "g.csv.gz: cannot read it as gzip-compressed text "
         "(Error -3 while decompressing data"),
        ({"d.npz": npz_with_broken_deflate()}, ["d.npz"], "d.npz, array 'points': cannot read it (Error -3 while "
         "decompressing data"),
        ({"m.csv": "1,2x\n3,4\n"}, ["m.csv"], "m.csv, line 1: not a number in '1,2x': column 1 is '2x'"),
        ({"m.txt": "1;2\n3;4\n"}, ["m.txt"], "m.txt, line 1: not a number in '1;2': column 0 is '1;2'"),
        ({"h3.csv": "x,y,3d\n1,2,3\n"}, ["h3.csv"], "h3.csv, line 1: not a number in 'x,y,3d': column 0 is 'x'; "
         "the line is not a header, since column 2 ('3d') reads as a number or begins like one"),
        ({"h.csv": "x,y\n1,2\n3,4 5\n"}, ["h.csv"], "h.csv, line 3: not a number in '3,4 5': column 1 (y) is '4 5'"),
        ({"c.csv": "a,b\n1,2 # note\n3,x # note\n"}, ["c.csv"], "c.csv, line 3: not a number in '3,x'"),
        ({"q.csv": 'a,b\n1,2\n"' + "9" * 200_000 + '",3\n'}, ["q.csv"], "q.csv, line 3: field larger than field limit"),
        ({"a.csv": AIRPORTS}, ["a.csv", "--columns", "longitude,lat"],
         "a.csv has no column 'lat': its columns are name, city, latitude, longitude"),
        ({"a.csv": AIRPORTS}, ["a.csv", "--columns", "3,4"], "a.csv has no column 4: its columns are 0 to 3"),
        ({"a.csv": AIRPORTS}, ["a.csv"], "a.csv, line 2: not a number in '\"Heathrow, London\",London,51.47,-0.4543'"
         ": column 0 (name) is 'Heathrow, London'; --columns picks the columns that hold coordinates"),
        ({"a.csv": AIRPORTS}, ["a.csv", "--columns", "city,latitude"], "a.csv, line 2: not a number in"),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "--columns", "x,y"], "p.csv has no header line naming its columns"),
        ({"p.csv": "0,0\n1,1\n"}, ["p.csv", "--columns", "0,,1"], "--columns 0,,1: an empty column name"),
        ({"dup.csv": "0,0\n1,1\n0,0\n"}, ["dup.csv"], "point 0 and point 2 are equal; the points must be distinct; "
         "--unique drops repeated points"),
    ],
)
def test_files_that_are_not_points_get_one_line(tmp_path, files, args, message):
    for name, content in files.items():
        (tmp_path / name).write_bytes(content if isinstance(content, bytes) else content.encode())
    out = run(*args, cwd=tmp_path)
    assert out.returncode == 1
    assert out.stderr.splitlines() == [out.stderr.strip()] and out.stderr.startswith("dyad: error: "), out.stderr
    assert message in out.stderr


def test_a_named_npy_array_of_no_rows_has_no_points(tmp_path):
    np.savez(tmp_path / "p.npz", points=np.zeros((0, 2)))
    out = run(str(tmp_path / "p.npz"))
    assert out.returncode == 1
    assert out.stderr == "dyad: error: " + str(tmp_path / "p.npz") + ", array 'points': no points " \
        "(the array has shape (0, 2))\n"


@pytest.mark.parametrize(
    "redirect, status, stdout, stderr",
    [
        (">&-", 1, "", "dyad: error: standard output is closed: give the pairs a file with -o FILE\n"),
        ("2>&-", 0, "pairs", ""),
        ("-q >&- -o out.jsonl", 0, "", ""),
        ("-n 9 2>&-", 1, "", ""),
    ],
    ids=["stdout", "stderr", "stdout-with-output-file", "stderr-with-error"],
)
def test_closed_standard_streams_never_mix_messages_into_data(tmp_path, redirect, status, stdout, stderr):
    (tmp_path / "p.csv").write_text("".join(f"{x},{y}\n" for x, y in FOUR))
    line = f"{sys.executable} -m dyad_tools p.csv -s 1 {redirect}"
    out = subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert (out.returncode, out.stderr) == (status, stderr)
    if stdout == "pairs":
        assert [json.loads(line) for line in out.stdout.splitlines()] == four_point_pairs()
    else:
        assert out.stdout == stdout
    if "out.jsonl" in redirect:
        assert [json.loads(line) for line in (tmp_path / "out.jsonl").read_text().splitlines()] == four_point_pairs()


@pytest.mark.parametrize(
    "rows, summary",
    [
        ([[0, 0]], "dyad: 1 point, dim 2, s 2, 0 pairs, 0 ids;"),
        ([[0, 0], [1, 1]], "dyad: 2 points, dim 2, s 2, 1 pair, 2 ids;"),
    ],
)
def test_plurals(tmp_path, rows, summary):
    (tmp_path / "p.csv").write_text("".join(f"{x},{y}\n" for x, y in rows + [[0, 0]]))
    out = run(str(tmp_path / "p.csv"), "--unique")
    assert out.returncode == 0, out.stderr
    lines = out.stderr.splitlines()
    assert lines[0] == "dyad: --unique dropped 1 repeated point"
    assert lines[1].startswith(summary), lines


@pytest.mark.parametrize("s", ["0", "-1", "-0.5"])
def test_a_separation_of_at_most_zero_is_computed_with_a_warning(tmp_path, s):
    (tmp_path / "p.csv").write_text("".join(f"{x},{y}\n" for x, y in FOUR))
    out = run(str(tmp_path / "p.csv"), "-s", s, "-q")
    assert out.returncode == 0, out.stderr
    assert out.stderr == f"dyad: warning: s = {float(s):g} is not positive: such pairs are not separated " \
        "in any useful sense\n"
    assert [json.loads(line) for line in out.stdout.splitlines()] == four_point_pairs(float(s))


def test_version():
    from importlib import metadata

    import dyad_tools

    assert dyad_tools.__version__ == metadata.version("dyad")
    out = run("--version")
    assert (out.returncode, out.stdout) == (0, f"dyad {dyad_tools.__version__}\n")
    assert not hasattr(dyad, "__version__")


def test_quiet_says_nothing_but_writes_everything(tmp_path):
    out = run(SAMPLE, "-q", "--check", "--unique", "--plot", str(tmp_path / "w.png"), "-o", str(tmp_path / "p.jsonl"))
    assert (out.returncode, out.stdout, out.stderr) == (0, "", "")
    assert (tmp_path / "p.jsonl").stat().st_size > 0 and (tmp_path / "w.png").stat().st_size > 0


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bars_only_on_a_terminal_and_never_with_quiet(tmp_path, monkeypatch):
    from dyad_tools import cli

    monkeypatch.setattr(cli, "PROGRESS_DELAY", 0.0)
    monkeypatch.setattr(cli, "DECOMPOSE_NOTICE_POINTS", 300)
    np.savetxt(tmp_path / "p.txt", np.random.default_rng(5).random((300, 2)))
    for quiet, terminal in [(False, True), (True, True), (False, False)]:
        stderr = FakeTerminal() if terminal else io.StringIO()
        monkeypatch.setattr(sys, "stderr", stderr)
        args = [str(tmp_path / "p.txt"), "--check", "-o", str(tmp_path / "p.jsonl")] + (["-q"] if quiet else [])
        assert cli.main(args) == 0
        text = stderr.getvalue()
        stages = ["reading:", "decomposing 300 points ...", "checking:", "writing:"]
        shown = [stage for stage in stages if f"dyad: {stage}" in text]
        assert shown == (stages if terminal and not quiet else []), text
        assert ("dyad: 300 points" in text) == (not quiet)


@pytest.mark.parametrize("columns, lines", [(100, 0), (0, 0), (0, 30), (100, 30)])
def test_progress_bars_show_on_a_terminal_of_any_reported_size(tmp_path, monkeypatch, columns, lines):
    import fcntl
    import pty
    import struct
    import termios

    from dyad_tools import cli

    monkeypatch.setattr(cli, "PROGRESS_DELAY", 0.0)
    np.savetxt(tmp_path / "p.txt", np.random.default_rng(5).random((300, 2)))
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", lines, columns, 0, 0))
    with open(slave, "w", encoding="utf-8", closefd=True) as terminal, open(master, "rb", buffering=0) as screen:
        monkeypatch.setattr(sys, "stderr", terminal)
        assert cli.main([str(tmp_path / "p.txt"), "-o", str(tmp_path / "p.jsonl")]) == 0
        terminal.flush()
        os.set_blocking(master, False)
        text = b"".join(iter(lambda: screen.read(1 << 16) or b"", b"")).decode()
    assert "dyad: reading:" in text and "dyad: writing:" in text and "dyad: 300 points" in text, text


def old_output(tmp_path):
    target = tmp_path / "pairs.jsonl"
    target.write_text("the previous pairs\n")
    return target


def test_a_failing_output_leaves_every_previous_file_and_nothing_else(tmp_path):
    target = old_output(tmp_path)
    (tmp_path / "picture.png").mkdir()
    out = run(SAMPLE, "-o", str(target), "--plot", str(tmp_path / "picture.png"))
    assert out.returncode == 1
    assert out.stderr.startswith(f"dyad: error: cannot write the picture to {tmp_path / 'picture.png'}: ")
    assert target.read_text() == "the previous pairs\n"
    assert sorted(os.listdir(tmp_path)) == ["pairs.jsonl", "picture.png"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("format", ["jsonl", "npz"])
def test_pairs_that_fail_at_their_last_flush_leave_the_previous_picture(tmp_path, format):
    picture = tmp_path / "picture.png"
    picture.write_bytes(b"the previous picture")
    # A few pairs stay in the file's buffer until it is closed, where the full device refuses them.
    out = run(SAMPLE, "-o", "/dev/full", "--format", format, "--plot", str(picture))
    assert (out.returncode, out.stderr) == (1, "dyad: error: cannot write the pairs to /dev/full: No space left on "
                                               "device\n")
    assert picture.read_bytes() == b"the previous picture"
    assert os.listdir(tmp_path) == ["picture.png"]


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


def interrupt_after_writing_some(d, order, out, bar):
    out.write(b"[[0], [1]]\n" * 1000)
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "module, name, replacement",
    [
        ("dyad_tools.cli", "read_points", interrupt),
        ("dyad_tools.cli", "decompose", interrupt),
        ("dyad_tools.verify", "check_arrays", interrupt),
        ("dyad_tools.cli", "_write_json_lines", interrupt_after_writing_some),
        ("dyad_tools.cli", "_draw", interrupt),
    ],
    ids=["reading", "decomposing", "checking", "writing", "drawing"],
)
def test_ctrl_c_in_any_stage_ends_with_one_line_and_status_130(tmp_path, monkeypatch, capsys, module, name,
                                                                 replacement):
    import importlib

    from dyad_tools import cli

    monkeypatch.setattr(importlib.import_module(module), name, replacement)
    target = old_output(tmp_path)
    status = cli.main([SAMPLE, "-q", "--check", "-o", str(target), "--plot", str(tmp_path / "w.png")])
    assert status == 130
    assert capsys.readouterr().err == "dyad: interrupted\n"
    assert target.read_text() == "the previous pairs\n"
    assert os.listdir(tmp_path) == ["pairs.jsonl"]


def test_ctrl_c_between_the_renames_of_two_outputs_waits_for_both(tmp_path, monkeypatch, capsys):
    from dyad_tools import cli, safe_write

    replace = os.replace

    def replace_then_interrupt(source, target):
        replace(source, target)
        os.kill(os.getpid(), signal.SIGINT)  # what Ctrl-C does, just after the first output is in place

    monkeypatch.setattr(safe_write.os, "replace", replace_then_interrupt)
    target, picture = old_output(tmp_path), tmp_path / "w.png"
    picture.write_bytes(b"the previous picture")
    assert cli.main([SAMPLE, "-q", "-o", str(target), "--plot", str(picture)]) == 130
    assert capsys.readouterr().err == "dyad: interrupted\n"
    assert target.read_text() != "the previous pairs\n" and picture.read_bytes()[:4] == b"\x89PNG"
    assert sorted(os.listdir(tmp_path)) == ["pairs.jsonl", "w.png"]


def out_of_memory(*args, **kwargs):
    raise MemoryError


@pytest.mark.parametrize("module, name", [("dyad_tools.cli", "read_points"), ("dyad_tools.verify", "check_arrays"),
                                          ("dyad_tools.cli", "_write_json_lines")])
def test_running_out_of_memory_ends_with_one_line(tmp_path, monkeypatch, capsys, module, name):
    import importlib

    from dyad_tools import cli

    monkeypatch.setattr(importlib.import_module(module), name, out_of_memory)
    target = old_output(tmp_path)
    assert cli.main([SAMPLE, "-q", "--check", "-o", str(target)]) == 1
    assert capsys.readouterr().err == "dyad: error: out of memory\n"
    assert target.read_text() == "the previous pairs\n"
    assert os.listdir(tmp_path) == ["pairs.jsonl"]


def test_sigint_while_reading_a_pipe(tmp_path):
    fifo = tmp_path / "points.fifo"
    os.mkfifo(fifo)
    # SIGINT as a terminal's Ctrl-C finds it, even when the tests run in the background (which ignores it).
    child = subprocess.Popen([sys.executable, "-m", "dyad_tools", str(fifo), "-o", str(tmp_path / "p.jsonl")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    with open(fifo, "w") as writer:  # returns once the command has opened the pipe
        writer.write("0 0\n1 1\n")
        writer.flush()
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
    assert (child.returncode, stdout, stderr) == (130, "", "dyad: interrupted\n")
    assert sorted(os.listdir(tmp_path)) == ["points.fifo"]


# -- the checker on a decomposition's arrays ---------------------------------

ARRAY_NAMES = ["order", "start", "stop", "left", "right", "center", "radius", "pairs"]


def with_arrays(d, s=None, **arrays):
    from dyad_tools import Decomposition

    fields = {name: np.array(getattr(d, name)) for name in ARRAY_NAMES}
    fields.update(arrays)
    return Decomposition(d.n, d.dim, d.s if s is None else s, fields)


@pytest.mark.parametrize("n, dim, s", [(1, 2, 2.0), (2, 1, 2.0), (300, 1, 2.0), (500, 2, 2.0), (400, 2, 0.0),
                                       (200, 5, 1.5), (60, 30, 2.0)])
def test_check_on_arrays_agrees_with_the_check_on_lists(n, dim, s):
    from dyad_tools.verify import check_arrays

    X = np.random.default_rng(n + dim).random((n, dim))
    d = decompose(X, s)
    assert check_arrays(X, d) == check_decomposition(X, n, dim, s, d.to_lists())
    assert f"{n * (n - 1) // 2:,} point pair" in check_arrays(X, d)
    assert "covered exactly once" in check_arrays(X, d)


def repeated_first_pair(d, times):
    return np.concatenate([d.pairs] + [d.pairs[:1]] * (times - 1)).astype(np.int32)


@pytest.mark.parametrize(
    "change, words",
    [
        (lambda d: with_arrays(d, pairs=d.pairs[:-1]), r"covered 0 times, not once"),
        (lambda d: with_arrays(d, pairs=repeated_first_pair(d, 2)), r"covered 2 times, not once"),
        (lambda d: with_arrays(d, pairs=repeated_first_pair(d, 256)), r"covered 256 times, not once"),
        (lambda d: with_arrays(d, pairs=repeated_first_pair(d, 257)), r"covered 257 times, not once"),
        (lambda d: with_arrays(d, pairs=np.array([[1, 1]], dtype=np.int32)), r"pair 0 lists a point twice"),
        (lambda d: with_arrays(d, pairs=np.array([[0, 1]], dtype=np.int32)), r"pair 0 lists a point twice"),
        (lambda d: with_arrays(d, pairs=np.array([[0, 200]], dtype=np.int32)), r"pair 0 names a node outside 0 .. 118"),
        (lambda d: with_arrays(d, order=np.zeros(60, dtype=np.int32)), r"order is not a permutation"),
        (lambda d: with_arrays(d, s=d.s * 4), r"is not well separated"),
    ],
    ids=["pair-missing", "pair-twice", "pair-256-times", "pair-257-times", "node-with-itself", "node-with-child",
         "node-outside", "order", "separation"],
)
def test_check_on_arrays_finds_what_is_wrong(change, words):
    from dyad_tools.verify import check_arrays

    X = np.random.default_rng(8).random((60, 2))
    d = decompose(X, 2.0)
    with pytest.raises(CheckError, match=words):
        check_arrays(X, change(d))


@pytest.mark.parametrize("times", [256, 257, 512])
def test_coverage_counts_never_wrap(times):
    coords = [[0.0], [1.0], [10.0], [11.0]]
    good = [([3], [2]), ([1], [0]), ([3, 2], [1, 0])]
    for pairs in (good + [good[0]] * (times - 1), good + [good[2]] * (times - 1)):
        with pytest.raises(CheckError, match=rf"covered {times} times, not once"):
            check_decomposition(coords, 4, 1, 2.0, pairs)


def test_check_reports_the_point_ids_not_positions():
    from dyad_tools.verify import check_arrays

    X = np.random.default_rng(2).random((30, 2))
    d = decompose(X, 2.0)
    u, v = (int(x) for x in d.pairs[-1])
    i, j = sorted((int(d.order[d.start[u]]), int(d.order[d.start[v]])))
    with pytest.raises(CheckError, match=rf"points {i} and {j} are covered 0 times"):
        check_arrays(X, with_arrays(d, pairs=d.pairs[:-1]))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("x,y\n1,2\n3,4\n\n5,6\n7,8\n9,10\n11,12\n13,14\n", [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12], [13, 14]]),
        ("1 2\n3 4\n5 6 # c\n7 8\n  \n9 10\n\"11\" 12\n", None),
        ("1,2\n3,4\n5,6\n7,8\n9,1e3\n-1,+2\n", [[1, 2], [3, 4], [5, 6], [7, 8], [9, 1000], [-1, 2]]),
        ("1,2\n3,4\n5,6\n7,8\n9,10\n11,x\n", "line 6: not a number in '11,x': column 1 is 'x'"),
        ("1,2\n3,4\n5,6\n7,8\n9,10\n11,12,13\n", "line 6: 3 values, but the first point has 2"),
        ("1,2\n3,4\n5,6\n7,8\n9,10\n11,\n", "line 6: an empty value in '11,'"),
        ("1,2\n3,4\n5,6\n7,8\n9,10\n11 12\n", [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12]]),
    ],
)
def test_text_read_in_chunks_reads_as_line_by_line(tmp_path, monkeypatch, text, expected):
    from dyad_tools import points_io

    (tmp_path / "p.txt").write_text(text)
    results = []
    for lines_per_chunk in (2, 3, 1 << 16):
        monkeypatch.setattr(points_io, "LINES_PER_UPDATE", lines_per_chunk)
        try:
            results.append(points_io.read_points(str(tmp_path / "p.txt")).tolist())
        except points_io.InputError as e:
            results.append(str(e))
    assert results[0] == results[1] == results[2]
    if isinstance(expected, str):
        assert results[0] == f"{tmp_path / 'p.txt'}, {expected}"
    elif expected is not None:
        assert results[0] == expected


@pytest.mark.parametrize(
    "coords, words",
    [
        ([[0.0]], "every one of the 0 point pairs is covered exactly once, and all 0 pairs are well separated"),
        ([[0.0], [1.0]], "the 1 point pair is covered exactly once, and the 1 pair is well separated"),
        ([[0.0], [1.0], [5.0]], "every one of the 3 point pairs is covered exactly once, and all 2 pairs are"),
    ],
)
def test_check_account_in_the_singular_and_plural(coords, words):
    from dyad_tools.verify import check_arrays

    assert check_arrays(coords, decompose(coords, 2.0)).startswith(words)


def test_npz_with_unique_maps_the_points_to_their_rows(tmp_path):
    from dyad_tools import load

    rows = [[0, 0], [1, 1], [0, 0], [5, 5], [1, 1], [2, 7]]
    (tmp_path / "p.txt").write_text("".join(f"{x} {y}\n" for x, y in rows))
    out = run(str(tmp_path / "p.txt"), "--unique", "--format", "npz", "-o", str(tmp_path / "d.npz"))
    assert out.returncode == 0, out.stderr
    d = load(tmp_path / "d.npz")
    assert d.to_lists() == decompose(np.array([rows[k] for k in [0, 1, 3, 5]], dtype=float)).to_lists()
    with np.load(tmp_path / "d.npz") as saved:
        assert saved["ids"].tolist() == [0, 1, 3, 5]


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


@pytest.mark.parametrize("s, separated", [(np.nextafter(18.0, 0.0), True), (18.0, False)])
def test_check_and_decomposition_agree_at_the_edge_of_separation(s, separated):
    from dyad_tools.verify import check_arrays

    X = [[0.0], [1.0], [10.0], [11.0]]
    # The groups {0, 1} and {10, 11}: gap 9 against rmax 0.5, separated for s below 18 only (strictly).
    d = decompose(X, s)
    assert (([3, 2], [1, 0]) in d.to_lists()) == separated
    assert "well separated" in check_arrays(X, d)
    coarse = with_arrays(decompose(X, 17.0), s=s)
    if separated:
        assert "all 3 pairs are well separated" in check_arrays(X, coarse)
    else:
        with pytest.raises(CheckError, match=r"pair 2 \(2 and 2 points\) is not well separated"):
            check_arrays(X, coarse)
