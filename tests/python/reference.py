"""A plain-Python fair split tree and pair search, and a property check of a
decomposition that does not depend on any tree.

The reference follows the algorithm step by step with Python floats (IEEE
doubles, no fused multiply-add), so its pairs must equal dyad's exactly: same
pairs, same order, same ids. Every set's list j is its points ordered by
(coordinate j, id), which is what the linked lists of the C++ core hold.
"""

import math

LOWER, UPPER = 0, 1


class Node:
    __slots__ = ("left", "right", "center", "radius", "point", "num_points")

    def __init__(self, num_points, center, radius, point=None):
        self.left = None
        self.right = None
        self.center = center
        self.radius = radius
        self.point = point
        self.num_points = num_points


def _bounds(P, lists, dim):
    center, total = [], 0.0
    for i in range(dim):
        lo, hi = P[lists[i][0]][i], P[lists[i][-1]][i]
        center.append((hi + lo) * 0.5)
        e = (hi - lo) * 0.5
        total = e * e + total
    return center, math.sqrt(total)


def _split(P, lists, dim):
    best, d = -1.0, None
    for i in range(dim):
        spread = P[lists[i][-1]][i] - P[lists[i][0]][i]
        if spread > best:
            best, d = spread, i
    t = best * 0.5 + P[lists[d][0]][d]
    column = lists[d]
    low, high, count = 0, len(column) - 1, 0
    while True:
        if P[column[low]][d] > t:
            return d, LOWER, count
        if P[column[high]][d] < t:
            return d, UPPER, count
        low, high, count = low + 1, high - 1, count + 1


def _build(P, lists, dim):
    n = len(lists[0])
    if n == 1:
        i = lists[0][0]
        return Node(1, list(P[i][:dim]), 0.0, point=i)
    half, m = n // 2, n
    chain, pieces = [], []
    while m > half:
        center, radius = _bounds(P, lists, dim)
        chain.append(Node(m, center, radius))
        d, h, count = _split(P, lists, dim)
        side = set(lists[d][:count] if h == LOWER else lists[d][len(lists[d]) - count:])
        pieces.append([[i for i in lists[j] if i in side] for j in range(dim)])
        lists = [[i for i in lists[j] if i not in side] for j in range(dim)]
        m -= count
    for k, node in enumerate(chain):
        node.right = _build(P, pieces[k], dim)
        node.left = chain[k + 1] if k + 1 < len(chain) else _build(P, lists, dim)
    return chain[0]


def build_tree(P, n, dim):
    """The fair split tree of points P[0..n-1] (sequences of floats)."""
    ids = range(n)
    return _build(P, [sorted(ids, key=lambda i: (P[i][j], i)) for j in range(dim)], dim)


def leaves(node):
    out, todo = [], [node]
    while todo:
        x = todo.pop()
        if x.left is None:
            out.append(x.point)
        else:
            todo += [x.right, x.left]
    return out


# The square root of the smallest normal double: a distance or radius at most
# this comes from a sum of squares that left the normal range.
TINY = 2.0**-511


def measure(u, v, dim):
    """(dist, rmax) of the separation test."""
    rmax = v.radius if v.radius > u.radius else u.radius
    total = 0.0
    for i in range(dim):
        diff = u.center[i] - v.center[i]
        total = total + diff * diff
    return math.sqrt(total), rmax


def separated(u, v, s, dim):
    dist, rmax = measure(u, v, dim)
    gap = dist - (rmax + rmax)
    return gap > rmax * s


def out_of_range(u, v, dim):
    """Whether an accepted pair that is not two single points was measured
    with squares outside the normal range, so that its test cannot be
    trusted."""
    if u.point is not None and v.point is not None:
        return False
    dist, rmax = measure(u, v, dim)
    return not (TINY < dist <= 1.7976931348623157e308 and rmax > TINY)


def find_pairs(root, s, dim):
    """The pairs of the search, in its order, as (list, list) tuples."""
    out = []
    # Explicit stack in the recursion's order: ("wsp", node) or ("wsp2", u, v).
    todo = [("wsp", root)]
    while todo:
        step = todo.pop()
        if step[0] == "wsp":
            x = step[1]
            if x.point is None:
                todo += [("wsp2", x.left, x.right), ("wsp", x.right), ("wsp", x.left)]
            continue
        _, u, v = step
        if separated(u, v, s, dim):
            if out_of_range(u, v, dim):
                raise ValueError("cannot be separated: the coordinates are too large or too close together "
                                 "for squared distances in double precision")
            out.append((leaves(u), leaves(v)))
        elif u.radius > v.radius:
            todo += [("wsp2", u.right, v), ("wsp2", u.left, v)]
        else:
            todo += [("wsp2", u, v.right), ("wsp2", u, v.left)]
    return out


def decompose(P, n, dim, s):
    """What build_dyad must return for valid input."""
    if n == 0:
        return []
    return find_pairs(build_tree(P, n, dim), s, dim)


def group_bounds(P, ids, dim):
    """Center and radius of the bounding box of the points `ids`; a single
    point is its own center with radius 0."""
    if len(ids) == 1:
        return list(P[ids[0]][:dim]), 0.0
    center, total = [], 0.0
    for i in range(dim):
        lo = min(P[k][i] for k in ids)
        hi = max(P[k][i] for k in ids)
        center.append((hi + lo) * 0.5)
        e = (hi - lo) * 0.5
        total = e * e + total
    return center, math.sqrt(total)


def check_decomposition(P, n, dim, s, pairs):
    """Asserts that `pairs` is a well-separated pair decomposition of
    P[0..n-1]: every unordered pair of distinct ids in exactly one result pair,
    one id on each side, and every pair well separated by its groups' own
    bounding boxes."""
    covered = set()
    for first, second in pairs:
        assert first and second, "empty list in a pair"
        assert not set(first) & set(second), "the two lists of a pair share a point"
        assert len(set(first)) == len(first) and len(set(second)) == len(second)
        for a in first:
            assert 0 <= a < n
            for b in second:
                assert 0 <= b < n
                key = (a, b) if a < b else (b, a)
                assert key not in covered, f"pair {key} covered twice"
                covered.add(key)
        u = Node(len(first), *group_bounds(P, first, dim))
        v = Node(len(second), *group_bounds(P, second, dim))
        assert separated(u, v, s, dim), f"not well separated: {first} {second}"
    assert len(covered) == n * (n - 1) // 2, "some pair of points is not covered"
