"""What a path holds: the one place that decides which files form which recording.

- a bag file: one recording of that file;
- a bag folder (`metadata.yaml`): one recording of the files it lists, in its order;
- a split without `metadata.yaml`: files named `<stem>_<N>.<ext>` of one stem and suffix,
  one recording in the order of N;
- any other folder: each bag file, each split and each bag folder inside it is a recording of
  its own (bag files side by side that are not numbered splits of one name are never glued).

`vantorel.open`, the fleet and every command ask this module.
"""

from __future__ import annotations

import math
import os
import re
import stat
from collections import Counter
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import yaml

from vantorel._private import native
from vantorel.errors import BagError

__all__ = ["BAG_SUFFIXES", "Bag", "recordings", "one_recording", "search"]

# The reader's storage suffixes, then each compressed whole as .zstd.
BAG_SUFFIXES = tuple(native.bag_suffixes())
_STORAGE_SUFFIXES = tuple(suffix for suffix in BAG_SUFFIXES if not suffix.endswith(".zstd"))
_SPLIT = re.compile(r"^(?P<stem>.*)_(?P<number>\d+)(?P<suffix>(?:"
                    + "|".join(re.escape(suffix) for suffix in _STORAGE_SUFFIXES)
                    + r")(?:\.zstd)?)$")
_YAML_LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
# What a bag's metadata.yaml may hold: a recorder writes a few kB and no YAML aliases; one
# file per split, and splits come by the thousand at most.
LARGEST_METADATA = 16 << 20
MOST_LISTED_FILES = 100_000
# A recorder's metadata nests eight deep; PyYAML's C composer recurses once a level and
# overflows the stack near 50,000 (a few hundred kB of `[` or `- `).
DEEPEST_METADATA = 100
_NAMES_SHOWN = 3


@dataclass(frozen=True, slots=True)
class Bag:
    """One recording: the path that names it and its files, in reading order."""

    path: Path  # the bag file, the bag folder, the folder of a split, or a split's first file
    files: tuple[Path, ...]
    name: str
    message_compression: str = ""  # "" or "zstd": what the reader undoes per message
    compression: str | None = None  # as the Recording names it
    warnings: tuple[str, ...] = field(default=())

    @property
    def form(self) -> str:
        """`file`, `folder` (with metadata.yaml) or `split` (numbered files, no metadata)."""
        if len(self.files) == 1 and self.files[0] == self.path:
            return "file"
        return "folder" if (self.path / "metadata.yaml").is_file() else "split"


def _text(path: Path) -> str:
    return os.fsdecode(path)


def is_bag_file(path: Path) -> bool:
    return path.name.endswith(BAG_SUFFIXES) and path.is_file()


def _bag_name(path: Path) -> str:
    name = path.name
    for suffix in (".zstd", *_STORAGE_SUFFIXES):
        name = name.removesuffix(suffix)
    return name or "bag"


def _read_metadata(folder: Path) -> dict[str, Any] | None:
    metadata = folder / "metadata.yaml"
    if not metadata.is_file():
        return None
    try:
        with open(metadata, "rb") as stream:
            text = stream.read(LARGEST_METADATA + 1)
    except PermissionError:
        raise BagError(f"{_text(metadata)} cannot be read: permission denied",
                       "permission") from None
    if len(text) > LARGEST_METADATA:
        raise BagError(f"{_text(metadata)} is larger than a bag's metadata "
                       f"({LARGEST_METADATA >> 20} MB)", "corrupt")
    try:
        # Aliases are refused before anything is built: a few of them nest into billions of
        # nodes, and a recorder never writes one. Every alias is written with a `*`.
        if text not in _PARSED and (b"*" in text or _nesting_bound(text) > DEEPEST_METADATA):
            _check_events(text, metadata)
        info = _parsed(text)
    except yaml.YAMLError as error:
        where = getattr(error, "problem_mark", None)
        line = f" (line {where.line + 1})" if where is not None else ""
        raise BagError(f"{_text(metadata)} does not parse as YAML{line}", "corrupt") from None
    except (ValueError, RecursionError):  # an integer of thousands of digits, say
        raise BagError(f"{_text(metadata)} holds a value no bag's metadata holds",
                       "corrupt") from None
    if not isinstance(info, dict):
        raise BagError(f"{_text(metadata)} has no rosbag2_bagfile_information mapping",
                       "not_a_bag")
    return info


def _nesting_bound(text: bytes) -> int:
    """At least how deep the document nests, without parsing it: each level opens with `[`,
    `{`, `-` or `?`, or is indented one more than the last (d levels take d²/2 bytes)."""
    return (text.count(b"[") + text.count(b"{") + text.count(b"-") + text.count(b"?")
            + math.isqrt(2 * len(text)) + 1)


def _check_events(text: bytes, metadata: Path) -> None:
    """Aliases and nesting are refused before anything is built: a few aliases nest into
    billions of nodes, and a recorder never writes one (every alias is written with a `*`)."""
    depth = 0
    for event in yaml.parse(text, Loader=_YAML_LOADER):
        kind = type(event)
        if kind is yaml.MappingStartEvent or kind is yaml.SequenceStartEvent:
            depth += 1
            if depth > DEEPEST_METADATA:
                raise BagError(f"{_text(metadata)} nests deeper than a bag's metadata "
                               f"({DEEPEST_METADATA} levels)", "corrupt")
        elif kind is yaml.MappingEndEvent or kind is yaml.SequenceEndEvent:
            depth -= 1
        elif kind is yaml.AliasEvent:
            raise BagError(f"{_text(metadata)} uses YAML aliases, which a bag's metadata never "
                           "holds", "corrupt")


# A bag opened again (slice after slice of one recording) parses its metadata once: the same
# bytes give the same keys. Metadata of a long split is not kept.
_PARSED: dict[bytes, Any] = {}
_MOST_PARSED = 32
_LARGEST_PARSED = 64 << 10


def _parsed(text: bytes) -> Any:
    if text in _PARSED:
        found = _PARSED[text]
    else:
        found = _used_keys(text, _USED_KEYS)
        if len(text) <= _LARGEST_PARSED:
            if len(_PARSED) >= _MOST_PARSED:
                del _PARSED[next(iter(_PARSED))]
            _PARSED[text] = found
    # Each caller gets its own mapping and lists.
    return {key: list(value) if isinstance(value, list) else value
            for key, value in found.items()} if isinstance(found, dict) else found


# The keys of rosbag2_bagfile_information that a recording is laid out by.
_USED_KEYS = ("relative_file_paths", "compression_mode", "compression_format")


def _used_keys(text: bytes, keys: Iterable[str]) -> Any:
    """rosbag2_bagfile_information with only the given keys: constructing all of it (a mapping
    per topic) costs more than the rest of opening a slice. The document is composed by the C
    loader where PyYAML has it; a merge key (`<<`) takes the whole, slower construction."""
    loader = _YAML_LOADER(text)
    try:
        document = loader.get_single_node()
        info = _value_of(document, "rosbag2_bagfile_information")
        found: dict[str, Any] = {}
        for key in keys if isinstance(info, yaml.MappingNode) else ():
            value = _value_of(info, key)
            if value is _MERGED:
                info = _MERGED
                break
            if value is not None:
                found[key] = loader.construct_object(value, deep=True)
        if info is _MERGED:
            whole = loader.construct_document(document)
            return whole.get("rosbag2_bagfile_information") if isinstance(whole, dict) else None
        return found if isinstance(info, yaml.MappingNode) else None
    finally:
        loader.dispose()


_MERGED = object()


def _value_of(node: Any, key: str) -> Any:
    """The node of `key` in a mapping node (the last one, as the constructor keeps), None
    when there is none, or _MERGED when the mapping merges others in."""
    if not isinstance(node, yaml.MappingNode):
        return None
    value = None
    for key_node, value_node in node.value:
        if key_node.tag == "tag:yaml.org,2002:merge":
            return _MERGED
        if isinstance(key_node, yaml.ScalarNode) and key_node.tag == "tag:yaml.org,2002:str" \
                and key_node.value == key:
            value = value_node
    return value


def _compression(info: dict[str, Any] | None) -> tuple[str, str | None]:
    """(message compression for the reader, the compression as the Recording names it)."""
    if info is None:
        return "", None
    mode = str(info.get("compression_mode") or "").upper()
    form = str(info.get("compression_format") or "").lower()
    if not mode or mode == "NONE" or not form:
        return "", None
    if form != "zstd":
        raise BagError(f"compression format {form!r} is not supported (only zstd is)",
                       "unsupported")
    if mode == "MESSAGE":
        return "zstd", "zstd (message)"
    if mode == "FILE":
        return "", "zstd (file)"
    raise BagError(f"compression mode {mode!r} is not supported", "unsupported")


def _file_bag(path: Path) -> Bag:
    # The folder's metadata says how a file it lists is compressed; a file opened on its own
    # is never refused for what metadata.yaml beside it holds.
    try:
        info = _read_metadata(path.parent)
    except BagError:
        info = None
    names = (info or {}).get("relative_file_paths")
    listed = [str(p) for p in names] if isinstance(names, list) else []
    message_compression, compression = _compression(info if path.name in listed else None)
    if compression is None and path.name.endswith(".zstd"):
        compression = "zstd (file)"
    return Bag(path, (path,), _bag_name(path), message_compression, compression)


def _inside(name: str, file: Path, real_folder: Path) -> bool:
    """Whether the listed file lies inside the folder, links followed. A plain name of a file
    that is no link is, without resolving every part of its path."""
    if Path(name).is_absolute() or ".." in Path(name).parts:
        return False
    try:
        if "/" not in name and name not in ("", "."):
            try:
                if stat.S_ISREG(file.lstat().st_mode):
                    return True
            except OSError:
                pass
        return file.resolve().is_relative_to(real_folder)
    except (OSError, ValueError, RuntimeError):
        # No file has it (a NUL, too long, a loop of links): the folder does not hold it.
        return True


def _is_file(file: Path) -> bool:
    try:
        return file.is_file()
    except (OSError, ValueError):
        return False


def _folder_bag(folder: Path, info: dict[str, Any], real_folder: Path | None = None) -> Bag:
    metadata = folder / "metadata.yaml"
    names = info.get("relative_file_paths")
    if not isinstance(names, list) or not names:
        raise BagError(f"{_text(metadata)} lists no bag files", "not_a_bag")
    if len(names) > MOST_LISTED_FILES:
        raise BagError(f"{_text(metadata)} lists {len(names)} files, more than a bag holds "
                       f"({MOST_LISTED_FILES})", "corrupt")
    files = tuple(folder / str(name) for name in names)
    real_folder = real_folder or folder.resolve()
    outside = [str(name) for name, file in zip(names, files, strict=True)
               if not _inside(str(name), file, real_folder)]
    if outside:
        raise BagError(f"{_text(metadata)} lists {_some(outside)} outside the folder; a bag's "
                       "files are inside its folder", "corrupt")
    repeated = [name for name, count in Counter(map(str, names)).items() if count > 1]
    if repeated:
        raise BagError(f"{_text(metadata)} lists {_some(repeated)} more than once", "corrupt")
    missing = [str(name) for name, file in zip(names, files, strict=True) if not _is_file(file)]
    if missing:
        raise BagError(f"{_text(metadata)} lists {_some(missing)}, "
                       "which the folder does not hold", "not_found")
    message_compression, compression = _compression(info)
    return Bag(folder, files, folder.name or "bag", message_compression, compression)


def _some(names: list[str]) -> str:
    """The first few names and how many more, for a one-line error."""
    shown = ", ".join(repr(_cut(name)) if not name.isprintable() or not name.strip()
                      else _cut(name) for name in names[:_NAMES_SHOWN])
    more = len(names) - _NAMES_SHOWN
    return f"{shown} and {more} more" if more > 0 else shown


def _cut(name: str, most: int = 80) -> str:
    return name if len(name) <= most else name[:most - 3] + "..."


def _entries(folder: Path) -> list[Path]:
    try:
        return sorted(folder.iterdir())
    except PermissionError:
        raise BagError(f"{_text(folder)} cannot be read: permission denied",
                       "permission") from None
    except OSError as error:
        raise BagError(f"{_text(folder)} cannot be read: {error.strerror or error}",
                       "not_a_bag") from None


def _loose_bags(folder: Path, files: list[Path]) -> Iterator[tuple[Path, Bag]]:
    """The recordings of the bag files of a folder without metadata.yaml, each with the file
    that places it in the folder's order."""
    splits: dict[tuple[str, str], list[tuple[int, Path]]] = {}
    for file in files:
        match = _SPLIT.match(file.name)
        if match:
            splits.setdefault((match["stem"], match["suffix"]), []).append(
                (int(match["number"]), file))
    alone = len(splits) == 1 and sum(len(v) for v in splits.values()) == len(files)
    done: set[tuple[str, str]] = set()
    for file in files:
        found = _SPLIT.match(file.name)
        key = (found["stem"], found["suffix"]) if found else None
        if key is None or len(splits[key]) == 1:
            yield file, _file_bag(file)
            continue
        if key in done:
            continue
        done.add(key)
        parts = tuple(path for _, path in sorted(splits[key]))
        compression = "zstd (file)" if key[1].endswith(".zstd") else None
        warning = (f"{_text(folder)} has no metadata.yaml: reading {len(parts)} files of"
                   f" {key[0]}{key[1]} in the order of their split numbers")
        # A split that has its folder to itself is named by the folder, else by its first file.
        path = folder if alone else parts[0]
        yield file, Bag(path, parts, (folder.name if alone else key[0]) or "bag", "",
                        compression, (warning,))


def _kind(entry: Path) -> str:
    """`bag`, `folder`, `other`, or `unknown` for an entry that cannot be looked at."""
    try:
        if entry.is_dir():
            return "folder"
        return "bag" if is_bag_file(entry) else "other"
    except OSError:
        return "unknown"


def _folder(folder: Path, *, recursive: bool, seen: set[Path],
            root: Path | None = None) -> Iterator[Bag | Path]:
    """The recordings in `folder`; with `recursive`, in all its subfolders too, where a folder
    that cannot be read, an entry that cannot be looked at or a bag folder that does not parse
    is given as its path. A link to a folder outside `root` (the tree searched) is not
    followed."""
    real = folder.resolve()
    if real in seen:  # a link back up the tree
        return
    seen.add(real)
    root = real if root is None else root
    info = _read_metadata(folder)
    if info is not None:
        yield _folder_bag(folder, info, real)
        return
    entries = _entries(folder)
    kinds = {entry: _kind(entry) for entry in entries}
    loose = dict(_loose_bags(folder, [entry for entry in entries if kinds[entry] == "bag"]))
    for entry in entries:
        if entry in loose:
            yield loose[entry]
        elif kinds[entry] == "unknown":
            if recursive:
                yield entry  # its task says why
        elif kinds[entry] == "folder":
            if entry.is_symlink() and not entry.resolve().is_relative_to(root):
                continue  # out of the tree searched
            if recursive:
                try:
                    yield from _folder(entry, recursive=True, seen=seen, root=root)
                except (BagError, PermissionError):
                    yield entry  # its task says why
            elif (entry / "metadata.yaml").is_file():
                yield _folder_bag(entry, _read_metadata(entry) or {})


def recordings(path: str | os.PathLike[str]) -> list[Bag]:
    """The recordings at `path`: one for a bag file, a bag folder or a split; each one inside
    any other folder (its bag files, splits and bag folders, not deeper)."""
    try:
        return _recordings(Path(path))
    except PermissionError as error:
        where = error.filename if error.filename is not None else path
        raise BagError(f"{os.fsdecode(where)} cannot be read: permission denied",
                       "permission") from None


def _recordings(given: Path) -> list[Bag]:
    if not given.exists():
        raise BagError(f"Bag file not found: {_text(given)}", "not_found")
    if not given.is_dir():
        return [_file_bag(given)]
    found = [bag for bag in _folder(given, recursive=False, seen=set()) if isinstance(bag, Bag)]
    if not found:
        raise BagError(f"{_text(given)} holds no metadata.yaml and no bag files", "not_a_bag")
    return found


def one_recording(path: str | os.PathLike[str]) -> Bag:
    """The one recording at `path`; a folder of several is an error that says how many."""
    found = recordings(path)
    if len(found) == 1:
        return found[0]
    names = ", ".join(bag.path.name for bag in found[:3]) + (", ..." if len(found) > 3 else "")
    raise BagError(
        f"{_text(Path(path))} holds {len(found)} recordings ({names}); open one of them, or"
        " analyse them all with vantorel.fleet.analyze (vantorel fleet)", "several_recordings")


def search(paths: Iterable[str | os.PathLike[str]]) -> list[Bag | Path]:
    """Every recording under `paths`, through all subfolders, each once, in the order found.
    A path that does not exist or cannot be read is kept as it is, so that its row says so."""
    bags: dict[Path, Bag | Path] = {}
    for entry in paths:
        path = Path(os.fspath(entry)).absolute()
        found: Iterable[Bag | Path]
        try:
            found = list(_folder(path, recursive=True, seen=set())) if path.is_dir() \
                else [_file_bag(path)] if path.exists() else [path]
        except (BagError, PermissionError):
            found = [path]
        for bag in found:
            bags.setdefault(bag.path if isinstance(bag, Bag) else bag, bag)
    return list(bags.values())


def metadata_qos(bag: Bag) -> dict[str, str]:
    """Each topic's offered QoS profiles as the bag folder's metadata.yaml lists them (YAML
    text), for a storage that keeps none itself: SQLite bags older than the topics table's
    column. {} for a bag without metadata.yaml, or one that does not read."""
    if bag.form != "folder":
        return {}
    try:
        if _read_metadata(bag.path) is None:  # the same checks: size, aliases, YAML
            return {}
        info = _used_keys((bag.path / "metadata.yaml").read_bytes(),
                          ("topics_with_message_count",))
        topics = info.get("topics_with_message_count")
    except (BagError, OSError, yaml.YAMLError, AttributeError, ValueError, RecursionError):
        return {}
    found: dict[str, str] = {}
    for entry in topics if isinstance(topics, list) else ():
        topic = entry.get("topic_metadata") if isinstance(entry, dict) else None
        if not isinstance(topic, dict) or not isinstance(topic.get("name"), str):
            continue
        profiles = topic.get("offered_qos_profiles")
        # Older recorders write the profiles as one YAML text, newer ones as a list.
        if isinstance(profiles, list):
            profiles = yaml.safe_dump(profiles)
        if isinstance(profiles, str) and profiles.strip():
            found.setdefault(topic["name"], profiles)
    return found


def offered_qos(bag: Bag, storage: str, topics: Iterable[tuple[str, str]]) -> list[str]:
    """The offered QoS profiles of each (topic, profiles as its storage keeps them): the
    storage's, else, for a SQLite bag whose topics table has none, metadata.yaml's."""
    topics = list(topics)
    if storage != "sqlite3" or all(text for _, text in topics):
        return [text for _, text in topics]
    listed = metadata_qos(bag)
    return [text or listed.get(name, "") for name, text in topics]
