"""The picture of a decomposition: the pairs that cover a point, the boxes and
pairs it draws, the canvas's shape, and the command's --plot, --view and
--focus."""

import os
import subprocess
import sys

import numpy as np
import pytest

from dyad_tools import decompose
from dyad_tools.draw import (VIEWS, covering_pairs, draw_figure, largest_cells, largest_separate_pairs,
                             middle_point, node_boxes, path_boxes)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "examples", "points.csv")
PNG = b"\x89PNG\r\n\x1a\n"


def point_sets():
    rng = np.random.default_rng(15)
    clusters = np.concatenate([rng.normal(c, 0.05, (40, 2)) for c in ([0, 0], [3, 1], [3.2, 1.1], [10, -2])])
    return {
        "uniform": rng.random((300, 2)),
        "clusters": clusters,
        "line": np.stack([np.arange(60.0) ** 1.5, np.zeros(60)], axis=1),
        "grid": np.stack(np.meshgrid(np.arange(12.0), np.arange(9.0)), axis=-1).reshape(-1, 2),
        "two": np.array([[0.0, 0.0], [1.0, 2.0]]),
    }


POINT_SETS = point_sets()


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "dyad_tools", *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


@pytest.mark.parametrize("name", POINT_SETS)
@pytest.mark.parametrize("s", [1.0, 2.0, 6.0])
def test_covering_pairs_are_exactly_the_pairs_with_the_point_in_a_group(name, s):
    X = POINT_SETS[name]
    d = decompose(X, s)
    for point in sorted({0, len(X) // 2, len(X) - 1}):
        groups = [(set(a.tolist()), set(b.tolist())) for a, b in (d.pair(i) for i in range(len(d)))]
        expected = [i for i, (a, b) in enumerate(groups) if point in a or point in b]
        pairs, own, partner = covering_pairs(d, point)
        assert pairs.tolist() == expected
        seen = []
        for i, u, v in zip(pairs.tolist(), own.tolist(), partner.tolist()):
            mine = set(d.order[d.start[u]:d.stop[u]].tolist())
            theirs = d.order[d.start[v]:d.stop[v]].tolist()
            assert point in mine and {frozenset(mine), frozenset(theirs)} == {frozenset(g) for g in groups[i]}
            seen.extend(theirs)
        # The partner groups split all the other points between them.
        assert sorted(seen) == [p for p in range(len(X)) if p != point]


@pytest.mark.parametrize("name", POINT_SETS)
def test_node_boxes_bound_each_nodes_points(name):
    X = POINT_SETS[name]
    d = decompose(X)
    nodes = np.random.default_rng(3).permutation(len(d.start)).astype(np.int32)
    lo, hi = node_boxes(X, d, nodes)
    for k, node in enumerate(nodes):
        group = X[d.order[d.start[node]:d.stop[node]]]
        assert np.array_equal(lo[k], group.min(axis=0)) and np.array_equal(hi[k], group.max(axis=0))
    lo, hi = node_boxes(X, d, nodes[:0])
    assert lo.shape == hi.shape == (0, 2)


@pytest.mark.parametrize("name", POINT_SETS)
def test_largest_separate_pairs_share_no_points_and_come_largest_first(name):
    X = POINT_SETS[name]
    d = decompose(X)
    shown, group_pairs = largest_separate_pairs(d)
    sizes = d.stop - d.start
    assert group_pairs == sum(1 for u, v in d.pairs if max(sizes[u], sizes[v]) > 1)
    assert 0 < len(shown) <= 20 or group_pairs == 0
    smaller = [min(sizes[u], sizes[v]) for u, v in d.pairs[shown]]
    assert smaller == sorted(smaller, reverse=True)
    if group_pairs:
        assert smaller[0] == max(min(sizes[u], sizes[v]) for u, v in d.pairs)
    taken = np.concatenate([d.order[d.start[u]:d.stop[u]] for u in d.pairs[shown].ravel()] + [[]])
    assert len(set(taken.tolist())) == len(taken)


def test_largest_cells_are_inner_nodes_from_the_root_down():
    d = decompose(POINT_SETS["uniform"])
    cells = largest_cells(d)
    sizes = d.stop - d.start
    assert cells[0] == 0 and (sizes[cells] > 1).all()
    assert (np.diff(sizes[cells]) <= 0).all()


def test_the_default_focus_is_the_point_nearest_the_middle():
    X = np.array([[0.0, 0.0], [10.0, 0.0], [4.0, 1.0], [5.5, 0.5], [0.0, 2.0], [10.0, 2.0]])
    assert middle_point(X) == 3


def axes_scales(fig, ax):
    """Pixels per data unit along x and along y, and the share of each axis's
    range that the data's extent takes."""
    fig.canvas.draw()
    box = ax.get_window_extent()
    (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
    return box.width / (x1 - x0), box.height / (y1 - y0), (x1 - x0), (y1 - y0)


@pytest.mark.parametrize("width, height", [(1.0, 1.0), (40.0, 4.0), (3.0, 30.0), (10.0, 6.0), (100.0, 1.0)])
@pytest.mark.parametrize("view", VIEWS)
def test_the_canvas_follows_the_datas_shape_on_an_equal_scale(width, height, view):
    X = np.random.default_rng(5).random((400, 2)) * [width, height]
    fig = draw_figure(X, decompose(X), view)
    panels = [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]
    assert len(panels) == (2 if view == "both" else 1)
    for ax in panels:
        per_x, per_y, x_range, y_range = axes_scales(fig, ax)
        assert per_x == pytest.approx(per_y, rel=0.02)
        # The data fills the panel along its longer side (the margins aside),
        # and across too unless it is thinner than a panel may be.
        assert max(width / x_range, height / y_range) > 0.9
        if 0.25 < height / width < 4:
            assert min(width / x_range, height / y_range) > 0.9
    if view == "both":  # one above the other for wide data, else side by side
        first, second = (ax.get_window_extent() for ax in panels)
        if height / width < 0.6:
            assert first.y0 > second.y1
        else:
            assert first.x1 < second.x0


def test_the_focus_view_names_the_point_by_its_id():
    X = POINT_SETS["grid"]
    fig = draw_figure(X, decompose(X), "focus", focus=7, ids=np.arange(len(X)) * 3)
    pairs = len(covering_pairs(decompose(X), 7)[0])
    assert fig.axes[0].get_title().replace("\n", " ") == f"The {pairs} pairs that cover point 21 (star)"


@pytest.mark.parametrize("X, title, focus, pairs", [
    ([[0.0, 0.0]], "decomposition of 1 point, s = 2: 0 pairs", "The 0 pairs that cover point 0 (star)",
     "No pairs: there is only one point"),
    ([[0.0, 0.0], [1.0, 2.0]], "decomposition of 2 points, s = 2: 1 pair", "The 1 pair that covers point 0 (star)",
     "Every pair is two single points"),
])
def test_titles_count_in_the_singular_and_plural(X, title, focus, pairs):
    fig = draw_figure(np.array(X), decompose(np.array(X)), "both", focus=0)
    assert fig.get_suptitle().replace("\n", " ") == f"Well-separated pair {title}"
    assert [ax.get_title().replace("\n", " ") for ax in fig.axes[:2]] == [focus, pairs]


def test_drawing_leaves_pyplot_alone():
    import matplotlib.pyplot as plt

    before = plt.get_fignums()
    draw_figure(POINT_SETS["two"], decompose(POINT_SETS["two"]))
    assert plt.get_fignums() == before


@pytest.mark.parametrize("view, focus, message", [
    ("side", None, "view must be one of focus, pairs, both, got 'side'"),
    ("focus", 300, "focus must be a point from 0 to 299, got 300"),
    ("both", -1, "focus must be a point from 0 to 299, got -1"),
])
def test_draw_figure_refuses_what_it_cannot_draw(view, focus, message):
    X = POINT_SETS["uniform"]
    with pytest.raises(ValueError, match=message):
        draw_figure(X, decompose(X), view, focus)


@pytest.mark.parametrize("options", [[], ["--view", "focus", "--focus", "0"], ["--view", "pairs"],
                                     ["--view", "both", "--focus", "31"]])
def test_each_view_is_written(tmp_path, options):
    out = run(SAMPLE, "--plot", "wspd.png", "-o", os.devnull, *options, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert "dyad: wrote wspd.png" in out.stderr.splitlines()
    assert os.listdir(tmp_path) == ["wspd.png"]
    assert (tmp_path / "wspd.png").read_bytes()[:8] == PNG


def test_a_large_set_is_drawn_binned(tmp_path):
    X = np.random.default_rng(8).random((30_000, 2)) * [8.0, 1.0]
    np.save(tmp_path / "many.npy", X)
    out = run("many.npy", "--plot", "many.png", "-o", os.devnull, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert (tmp_path / "many.png").read_bytes()[:8] == PNG


@pytest.mark.parametrize("args, message", [
    (["--focus", "3"], "--focus chooses what --plot draws: give --plot FILE.png too"),
    (["--view", "pairs"], "--view chooses what --plot draws: give --plot FILE.png too"),
    (["--plot", "x.png", "--focus", "32"], "--focus 32 is not a point: the ids go from 0 to 31"),
    (["--plot", "x.png", "--focus", "-1"], "--focus -1 is not a point: the ids go from 0 to 31"),
    (["--plot", "x.png", "-n", "10", "--focus", "10"], "--focus 10 is not a point: the ids go from 0 to 9"),
    (["--plot", "x.png", "--view", "side"], "argument --view: invalid choice: 'side'"),
    (["--plot", "x.png", "--focus", "two"], "argument --focus: invalid int value: 'two'"),
    (["--plot", "x.png", "--view", "pairs", "--focus", "3"],
     "--focus chooses the point of the focus view, which --view pairs leaves out"),
    (["--plot", "x.png", "-o", "x.png"], "--output and --plot name the same file, x.png: give each its own"),
    (["--plot", "x.png", "-o", "./x.png"], "--output and --plot name the same file, x.png"),
])
def test_picture_options_that_make_no_sense_are_usage_errors(tmp_path, args, message):
    out = run(SAMPLE, "-o", os.devnull, *args, cwd=tmp_path)
    assert out.returncode == 2
    lines = out.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"dyad: error: {message}"), out.stderr
    assert os.listdir(tmp_path) == []


def test_unique_keeps_focus_ids_as_positions_in_the_file(tmp_path):
    (tmp_path / "repeats.csv").write_text("0,0\n1,1\n0,0\n3,1\n")
    dropped = run("repeats.csv", "--unique", "--plot", "x.png", "--focus", "2", cwd=tmp_path)
    assert dropped.returncode == 2
    assert dropped.stderr.splitlines()[-1] == "dyad: error: --focus 2 repeats an earlier point, and --unique dropped it"
    kept = run("repeats.csv", "--unique", "--plot", "x.png", "--focus", "3", "-o", os.devnull, cwd=tmp_path)
    assert kept.returncode == 0, kept.stderr


@pytest.mark.parametrize("name", POINT_SETS)
def test_path_boxes_are_the_boxes_of_the_points_ancestors(name):
    X = POINT_SETS[name]
    d = decompose(X)
    for point in sorted({0, len(X) // 3, len(X) - 1}):
        path, lo, hi = path_boxes(X, d, point)
        ancestors = [u for u in range(len(d.start)) if point in d.order[d.start[u]:d.stop[u]]]
        assert path.tolist() == ancestors
        expected_lo, expected_hi = node_boxes(X, d, path)
        assert np.array_equal(lo, expected_lo) and np.array_equal(hi, expected_hi)
