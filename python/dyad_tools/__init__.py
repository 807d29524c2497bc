"""Tools around the dyad module: the decomposition of NumPy arrays into NumPy
arrays (decompose), saving and loading one (Decomposition.save, load), the
`dyad` command, reading point files, checking a decomposition and drawing
one."""

from importlib import metadata as _metadata

from dyad_tools.decomposition import Decomposition, decompose
from dyad_tools.storage import load

try:
    __version__: str = _metadata.version("dyad")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["Decomposition", "decompose", "load", "__version__"]
