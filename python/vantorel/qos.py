"""The QoS profiles a topic's publishers offered, as the recorder wrote them: a YAML list in the
topics table of a SQLite bag, in metadata.yaml, or in an MCAP channel's metadata.

Older recorders write the policies as the middleware's numbers (reliability 1), newer ones as
words (reliability: reliable); both read alike. A duration is {sec, nsec}; the largest ones
the middleware knows stand for "infinite", and zero for "as the middleware chooses"."""

from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import Any

import yaml

__all__ = ["QosProfile", "qos_profiles", "qos_text"]

_POLICIES: dict[str, tuple[str, ...]] = {
    # position: the middleware's number for the policy
    "history": ("system_default", "keep_last", "keep_all", "unknown"),
    "reliability": ("system_default", "reliable", "best_effort", "unknown", "best_available"),
    "durability": ("system_default", "transient_local", "volatile", "unknown", "best_available"),
    "liveliness": ("system_default", "automatic", "manual_by_node", "manual_by_topic", "unknown",
                   "best_available"),
}
_DURATIONS = ("deadline", "lifespan", "liveliness_lease_duration")
# What recorders wrote for "no limit": INT32_MAX s + UINT32_MAX ns (older), INT64_MAX ns.
_INFINITE_NS = 2**31 * 1_000_000_000 - 1


@dataclass(frozen=True, slots=True)
class QosProfile:
    history: str = "unknown"
    depth: int = 0
    reliability: str = "unknown"
    durability: str = "unknown"
    liveliness: str = "unknown"
    # Seconds; None: no limit (infinite, or left to the middleware).
    deadline_s: float | None = None
    lifespan_s: float | None = None
    liveliness_lease_duration_s: float | None = None

    def text(self) -> str:
        """One line: "reliable, volatile, keep_last 10, deadline 0.1 s"; a policy the
        recorder could not learn says so ("history unknown")."""
        def named(policy: str, value: str) -> str:
            return f"{policy} {value}" if value in ("unknown", "system_default") else value

        history = f"keep_last {self.depth}" if self.history == "keep_last" else \
            named("history", self.history)
        parts = [named("reliability", self.reliability), named("durability", self.durability),
                 history]
        if self.liveliness not in ("automatic", "unknown"):
            parts.append(f"liveliness {self.liveliness}")
        for name in _DURATIONS:
            value = getattr(self, f"{name}_s")
            if value is not None:
                parts.append(f"{name.replace('_', ' ')} {value:g} s")
        return ", ".join(parts)

    def to_dict(self) -> dict[str, Any]:
        return asdict(self)


def _policy(name: str, value: Any) -> str:
    names = _POLICIES[name]
    if isinstance(value, bool):
        return "unknown"
    if isinstance(value, int):
        return names[value] if 0 <= value < len(names) else "unknown"
    if isinstance(value, str) and value.strip().lower() in names:
        return value.strip().lower()
    return "unknown"


def _seconds(value: Any) -> float | None:
    if not isinstance(value, dict):
        return None
    sec, nsec = value.get("sec"), value.get("nsec")
    if not isinstance(sec, int) or not isinstance(nsec, int) or isinstance(sec, bool) \
            or isinstance(nsec, bool):
        return None
    total = sec * 1_000_000_000 + nsec
    if total <= 0 or total >= _INFINITE_NS:
        return None
    return total / 1e9


def qos_profiles(text: str | list[Any] | None) -> list[QosProfile]:
    """The profiles in a recorder's YAML (or the list it already parsed to); none for an empty
    or unreadable text, and "unknown" for a policy it does not name."""
    entries: Any = text
    if isinstance(text, str):
        if not text.strip():
            return []
        try:
            entries = yaml.safe_load(text)
        except (yaml.YAMLError, ValueError, RecursionError):  # deep, or huge integers
            return []
    if not isinstance(entries, list):
        return []
    profiles = []
    for entry in entries:
        if not isinstance(entry, dict):
            continue
        depth = entry.get("depth", 0)
        profiles.append(QosProfile(
            history=_policy("history", entry.get("history")),
            depth=depth if isinstance(depth, int) and not isinstance(depth, bool) else 0,
            reliability=_policy("reliability", entry.get("reliability")),
            durability=_policy("durability", entry.get("durability")),
            liveliness=_policy("liveliness", entry.get("liveliness")),
            deadline_s=_seconds(entry.get("deadline")),
            lifespan_s=_seconds(entry.get("lifespan")),
            liveliness_lease_duration_s=_seconds(entry.get("liveliness_lease_duration"))))
    return profiles


def qos_text(profiles: list[QosProfile]) -> str:
    """The profiles of a topic's publishers in one line; alike ones said once with their count."""
    if not profiles:
        return "-"
    counted: dict[str, int] = {}
    for profile in profiles:
        counted[profile.text()] = counted.get(profile.text(), 0) + 1
    return "; ".join(f"{n} publishers: {text}" if n > 1 else text for text, n in counted.items())
