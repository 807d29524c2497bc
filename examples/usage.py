"""The smallest use of dyad: two clusters in the plane, separation factor 2."""

import dyad

coords = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [7.0, 7.0], [8.0, 7.0]]
points = [dyad.point(c) for c in coords]
for first, second in dyad.build_dyad(len(points), 2, 2.0, points):
    print(first, second)
