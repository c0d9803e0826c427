"""Which bags a fleet's paths hold."""

from __future__ import annotations

import os
import re
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path

_BAG_SUFFIXES = (".db3", ".mcap", ".db3.zstd", ".mcap.zstd")
_SPLIT_FILE = re.compile(r"^(.*)_(\d+)\.(?:db3|mcap)(?:\.zstd)?$")


def _is_bag_file(path: Path) -> bool:
    return path.name.endswith(_BAG_SUFFIXES) and path.is_file()


def _one_recording(files: Sequence[Path]) -> bool:
    """Bag files in a folder without metadata.yaml are one recording when they are the numbered
    splits of one name (run_0.db3, run_1.db3, ...)."""
    stems = {match.group(1) if (match := _SPLIT_FILE.match(f.name)) else None for f in files}
    return len(files) > 1 and len(stems) == 1 and None not in stems


def _search(folder: Path, seen: set[Path]) -> Iterator[Path]:
    real = folder.resolve()
    if real in seen:  # a link back up the tree
        return
    seen.add(real)
    if (folder / "metadata.yaml").is_file():
        yield folder
        return
    try:
        entries = sorted(folder.iterdir())
    except OSError:
        yield folder  # the task reports why it cannot be read
        return
    files = [entry for entry in entries if _is_bag_file(entry)]
    if _one_recording(files):
        yield folder
    else:
        yield from files
    for entry in entries:
        if entry.is_dir():
            yield from _search(entry, seen)


def find_bags(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[Path]:
    """The bags to analyse: each bag file given, each bag folder given, and the bags found in
    any other folder given (searched through its subfolders). A bag folder is a folder with
    metadata.yaml, or with the numbered split files of one recording; it counts once.
    A path that does not exist is kept, so that its row says so."""
    given = [paths] if isinstance(paths, (str, os.PathLike)) else list(paths)
    bags: dict[Path, None] = {}
    for entry in given:
        path = Path(os.fspath(entry)).absolute()
        found = _search(path, set()) if path.is_dir() else iter([path])
        for bag in found:
            bags.setdefault(bag, None)
    return list(bags)
