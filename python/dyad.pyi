"""Well-separated pair decomposition (DYAD) plugin"""

from typing import Sequence, SupportsFloat, SupportsIndex

class point:
    """One point: its coordinates, copied in."""

    def __init__(self, arg0: Sequence[SupportsFloat | SupportsIndex], /) -> None: ...
    def coord(self) -> list[float]:
        """A new list of the point's coordinates."""

def build_dyad(
    arg0: SupportsIndex,
    arg1: SupportsIndex,
    arg2: SupportsFloat | SupportsIndex,
    arg3: Sequence[point],
    /,
) -> list[tuple[list[int], list[int]]]:
    """The function that computes DYAD following the Callahan and Kosaraju O(n log(n)) algorithm"""
