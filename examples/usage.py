"""The smallest use of dyad: four points on a line, separation factor 2."""

import dyad

coords = [[0.0], [1.0], [10.0], [11.0]]
points = [dyad.point(c) for c in coords]
pairs = dyad.build_dyad(len(points), 1, 2.0, points)
for first, second in pairs:
    print(first, second)
