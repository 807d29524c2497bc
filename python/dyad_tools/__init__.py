"""Tools around the dyad module: the decomposition of NumPy arrays into NumPy
arrays (decompose), saving and loading one (Decomposition.save, load), what
it is for (emst, single_linkage, spanner, closest_pair), the `dyad` command,
reading point files, checking a decomposition and drawing one."""

from importlib import metadata as _metadata

from dyad_tools.applications import closest_pair, emst, single_linkage, spanner
from dyad_tools.decomposition import Decomposition, decompose
from dyad_tools.storage import load

try:
    __version__: str = _metadata.version("dyad")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["Decomposition", "closest_pair", "decompose", "emst", "load", "single_linkage", "spanner", "__version__"]
