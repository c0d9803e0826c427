"""A bag's facts from its files' own indexes (MCAP's summary and statistics, SQLite's rows
counted by topic), without reading a message: what `vantorel info` shows in a blink."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any

from vantorel._private import native
from vantorel.layout import Bag, offered_qos
from vantorel.qos import QosProfile, qos_profiles


@dataclass(frozen=True)
class TopicSummary:
    name: str
    type: str
    serialization_format: str
    count: int
    bytes: int | None  # payload bytes, where the index keeps them (SQLite)
    offered_qos_profiles: str = ""  # YAML, as the recorder wrote it

    @property
    def qos(self) -> list[QosProfile]:
        return qos_profiles(self.offered_qos_profiles)


@dataclass(frozen=True)
class ChunkSummary:
    compression: str  # "" for uncompressed chunks
    count: int
    compressed_bytes: int
    uncompressed_bytes: int


@dataclass(frozen=True)
class Attachment:
    name: str
    media_type: str
    time_ns: int
    bytes: int


@dataclass(frozen=True)
class MetadataRecord:
    name: str
    entries: dict[str, str]


@dataclass(frozen=True)
class BagSummary:
    storage: str
    files: tuple[tuple[str, int], ...]  # path and size in bytes
    messages: int
    start_ns: int | None
    end_ns: int | None
    topics: tuple[TopicSummary, ...]
    library: str = ""
    profile: str = ""
    chunks: tuple[ChunkSummary, ...] = ()
    attachments: tuple[Attachment, ...] = ()
    metadata: tuple[MetadataRecord, ...] = ()
    warnings: tuple[str, ...] = field(default=())
    # As a Recording names it: "zstd (file)", "zstd (message)", "zstd chunks", or None.
    compression: str | None = None

    @property
    def size(self) -> int:
        return sum(size for _, size in self.files)

    @property
    def duration_ns(self) -> int:
        return 0 if self.start_ns is None or self.end_ns is None else self.end_ns - self.start_ns


def summarize(bag: Bag) -> BagSummary | None:
    """The bag's summary, or None where a file keeps no index that holds every count or a
    codec its chunks need is missing (a reader must then look, and say what it cannot)."""
    found = native.bag_summary([os.fspath(path) for path in bag.files], bag.message_compression)
    if found is None:
        return None
    codecs = native.codecs()
    needed = {chunk["compression"] for chunk in found["chunks"]} | {bag.message_compression}
    if any(codec and codecs.get(codec) is None for codec in needed):
        return None
    chunked = [chunk["compression"] for chunk in found["chunks"] if chunk["compression"]]
    profiles = offered_qos(bag, found["storage"], ((topic["name"], topic["offered_qos_profiles"])
                                                   for topic in found["topics"]))
    return BagSummary(
        storage=found["storage"], compression=bag.compression or (
            f"{chunked[0]} chunks" if chunked else None),
        files=tuple((os.fsdecode(path), path.stat().st_size) for path in bag.files),
        messages=found["messages"], start_ns=found["start_ns"], end_ns=found["end_ns"],
        topics=tuple(TopicSummary(**{**topic, "offered_qos_profiles": qos})
                     for topic, qos in zip(found["topics"], profiles, strict=True)),
        library=found["library"], profile=found["profile"],
        chunks=tuple(ChunkSummary(**chunk) for chunk in found["chunks"]),
        attachments=tuple(Attachment(**item) for item in found["attachments"]),
        metadata=tuple(MetadataRecord(item["name"], dict(item["entries"]))
                       for item in found["metadata"]),
        warnings=bag.warnings)


def summary_dict(summary: BagSummary) -> dict[str, Any]:
    from dataclasses import asdict

    document = asdict(summary)
    document["files"] = [{"path": path, "bytes": size} for path, size in summary.files]
    document["bytes"] = summary.size
    document["duration_ns"] = summary.duration_ns
    for topic, row in zip(summary.topics, document["topics"], strict=True):
        row["qos"] = [profile.to_dict() for profile in topic.qos]
        row["service"] = topic.name.endswith("/_service_event")
    return document
