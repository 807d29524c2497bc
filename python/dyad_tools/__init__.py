"""Tools around the dyad module: the decomposition of NumPy arrays into NumPy
arrays (decompose), what it is for (emst, single_linkage, spanner,
closest_pair), the `dyad` command, reading point files, checking a
decomposition and drawing one."""

from dyad_tools.applications import closest_pair, emst, single_linkage, spanner
from dyad_tools.decomposition import Decomposition, decompose

__all__ = ["Decomposition", "closest_pair", "decompose", "emst", "single_linkage", "spanner"]
