"""Points of a made-up long, narrow country, for trying the picture on a map.

A seeded simulation (no data is downloaded): a wavy band 40 units long and
one to two wide, running north to south like a country along a coast, with
towns of very different sizes (tight clusters along the band) and a thin
spread of points between them. Writes the points as a NumPy .npy array:

    python examples/long_country.py country.npy [N]
    dyad country.npy --plot country.png -o /dev/null
"""

import sys

import numpy as np


def long_country(n: int = 20_000, seed: int = 15) -> np.ndarray:
    """n points (x, y) of the band, y from 0 to 40; the same for the same
    seed."""
    rng = np.random.default_rng(seed)
    towns = 60
    along_town = rng.uniform(0, 40, towns)
    weight = rng.pareto(1.2, towns) + 0.05  # a few large towns, many small
    in_town = rng.choice(towns, size=int(n * 0.8), p=weight / weight.sum())
    spread = n - len(in_town)
    along = np.concatenate([along_town[in_town] + rng.normal(0, 0.15, len(in_town)), rng.uniform(0, 40, spread)])
    along = np.clip(along, 0, 40)
    across = np.concatenate([rng.normal(0, 0.12, len(in_town)), rng.uniform(-0.5, 0.5, spread)])
    across = np.clip(across, -0.5, 0.5) * (1.0 + 0.8 * np.sin(along / 5.0) ** 2)
    coast = 0.6 * np.sin(along / 6.0) + 0.25 * np.sin(along / 1.7 + 1.0)
    return np.stack([coast + across, along], axis=1)


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: python examples/long_country.py OUT.npy [N]")
    np.save(sys.argv[1], long_country(int(sys.argv[2]) if len(sys.argv) == 3 else 20_000))
