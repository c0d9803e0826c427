"""`BagError`: a bag that cannot be read, with one line saying why and a kind to branch on."""

from __future__ import annotations

from typing import Final, Literal, get_args

__all__ = ["KINDS", "BagError", "Kind"]

Kind = Literal[
    "not_found",  # nothing at the path
    "not_a_bag",  # a file or folder that holds no bag
    "ros1_bag",  # a ROS 1 bag that is not read (ROS 1 bags of format 2.0 are)
    "empty",  # a bag file of no bytes, or a path given as ""
    "truncated",  # a file cut short before anything could be read
    "corrupt",  # a bag whose contents contradict themselves
    "needs_codec",  # compressed with a codec this build lacks
    "unsupported",  # a valid form this version does not read
    "permission",  # the file system refuses to let us read it
    "several_recordings",  # a folder of several recordings, given where one is read
]

KINDS: Final[tuple[Kind, ...]] = get_args(Kind)


class BagError(OSError):
    """A bag that cannot be read, with one line saying why.

    `kind` is one of KINDS, stable across versions, so that a script can branch on it
    without reading the text."""

    kind: Kind

    def __init__(self, message: str, kind: Kind) -> None:
        super().__init__(message)
        if kind not in KINDS:
            raise ValueError(f"unknown BagError kind {kind!r}")
        self.kind = kind

    def __reduce__(self) -> tuple[type[BagError], tuple[str, Kind]]:
        # Crosses process boundaries (fleet workers) whole, kind included.
        return (BagError, (str(self), self.kind))
