"""Tools around the dyad module: the decomposition of NumPy arrays into NumPy
arrays (decompose), the `dyad` command, reading point files, checking a
decomposition and drawing one."""

from dyad_tools.decomposition import Decomposition, decompose

__all__ = ["Decomposition", "decompose"]
