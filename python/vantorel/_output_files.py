"""Files that vantorel writes: whole or not at all, and never onto a bag.

A file is written to a temporary file beside it and renamed into place once complete, so a
full disk, an error or a Ctrl-C leaves the old file (or none) and no partial one. A symbolic
link given as the file is replaced, never written through. A bag being read, any bag file,
and any file inside a bag folder (one holding metadata.yaml) are refused.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import tempfile
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import IO, Any

__all__ = ["output_file", "refuse_bag_target", "umask"]

# The first bytes of what the reader opens: SQLite, MCAP, zstd (a whole compressed bag), ROS 1.
_BAG_MAGICS = (b"SQLite format 3\0", b"\x89MCAP", b"\x28\xb5\x2f\xfd", b"#ROSBAG")


def _is_bag_file(path: Path) -> bool:
    try:
        with open(path, "rb") as stream:
            head = stream.read(16)
    except OSError:
        return False
    return head.startswith(_BAG_MAGICS)


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def refuse_bag_target(target: str | os.PathLike[str], inputs: Iterable[Path] = ()) -> None:
    """Raises OSError when writing `target` could destroy a bag."""
    path = Path(target)
    shown = os.fsdecode(path)
    real = path.resolve()
    for given in inputs:
        if _same_file(real, Path(given)):
            raise OSError(f"refusing to write {shown}: it is the bag being read")
    if real.is_file() and _is_bag_file(real):
        raise OSError(f"refusing to write {shown}: it is a bag file")
    for folder in {path.absolute().parent, real.parent}:
        if (folder / "metadata.yaml").is_file():
            raise OSError(f"refusing to write {shown}: {os.fsdecode(folder)} is a bag folder"
                          " (it holds metadata.yaml); write it elsewhere")


# What a write fails with when the file, not the content, is at fault.
_WRITE_ERRORS = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EIO, errno.EROFS}


def umask() -> int:
    """The process's umask, read without setting it (another thread may be creating files)."""
    with contextlib.suppress(OSError, ValueError):
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@contextlib.contextmanager
def output_file(target: str | os.PathLike[str], *, inputs: Iterable[Path] = (),
                binary: bool = False) -> Iterator[IO[Any]]:
    """A stream whose content becomes `target` when the block ends without an exception."""
    path = Path(target)
    refuse_bag_target(path, inputs)
    shown = os.fsdecode(path)
    try:
        existing: os.stat_result | None = os.stat(path, follow_symlinks=False)
    except OSError:
        existing = None
    try:
        descriptor, temporary = tempfile.mkstemp(dir=path.absolute().parent,
                                                 prefix=f".{path.name}.", suffix=".partial")
    except OSError as error:
        raise OSError(f"cannot write {shown}: {error.strerror or error}") from None
    try:
        # A file replaced keeps its permissions; a new one gets what open() would give it.
        if existing is not None and stat.S_ISREG(existing.st_mode):
            os.fchmod(descriptor, stat.S_IMODE(existing.st_mode))
        else:
            os.fchmod(descriptor, 0o666 & ~umask())
        stream: IO[Any]
        if binary:
            stream = os.fdopen(descriptor, "wb")
        else:
            stream = os.fdopen(descriptor, "w", encoding="utf-8")
        with stream:
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if isinstance(error, OSError) and error.errno in _WRITE_ERRORS:
            raise OSError(f"cannot write {shown}: {error.strerror}") from None
        raise
