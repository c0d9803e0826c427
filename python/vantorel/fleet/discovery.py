"""Which bags a fleet's paths hold: the layout's search through every subfolder."""

from __future__ import annotations

import os
from collections.abc import Iterable
from pathlib import Path

from vantorel.layout import Bag, search


def find_recordings(
        paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[Bag | Path]:
    """The recordings of find_bags, each as the layout found it (a path where none was)."""
    given = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    return search(given)


def find_bags(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[Path]:
    """The bags to analyse: each bag file given, each bag folder given, and the recordings
    found in any other folder given (searched through its subfolders), each once. Bag files
    side by side are one recording only when they are the numbered splits of one name.
    A path that does not exist is kept, so that its row says so."""
    return [bag.path if isinstance(bag, Bag) else bag for bag in find_recordings(paths)]
