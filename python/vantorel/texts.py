"""The package's text forms: UTC instants and aligned tables, written one way everywhere."""

from __future__ import annotations

import math
from collections.abc import Collection, Sequence
from datetime import datetime, timezone
from typing import IO

__all__ = ["print_table", "reading_text", "utc_text", "utc_text_ns", "utc_text_of"]

_NS_PER_S = 1_000_000_000
# Past this magnitude a reading is written in scientific form, as the core's texts do.
_READING_FIXED_BELOW = 1e15


def _text(moment: datetime, nanos: int, digits: int) -> str:
    # Written out rather than strftime'd: years before 1000 keep their four digits.
    fraction = f".{nanos // 10 ** (9 - digits):0{digits}d}" if digits else ""
    return (f"{moment.year:04d}-{moment.month:02d}-{moment.day:02d}T{moment.hour:02d}:"
            f"{moment.minute:02d}:{moment.second:02d}{fraction}Z")


def utc_text_ns(ns: int, digits: int = 3) -> str:
    """RFC 3339 UTC from exact Unix nanoseconds, cut (never rounded) to `digits` decimals:
    2024-03-01T12:00:00.250Z."""
    seconds, rest = divmod(ns, _NS_PER_S)
    return _text(datetime.fromtimestamp(seconds, tz=timezone.utc), rest, digits)


def utc_text_of(moment: datetime, digits: int = 3) -> str:
    """The same form for an aware datetime (to its microsecond)."""
    moment = moment.astimezone(timezone.utc)
    return _text(moment, moment.microsecond * 1000, digits)


def utc_text(unix_seconds: float, digits: int = 3) -> str:
    """The same form for Unix seconds as a float, taken to the microsecond it holds."""
    return utc_text_of(datetime.fromtimestamp(unix_seconds, tz=timezone.utc), digits)


def reading_text(value: float, decimals: int, *, trim: bool = False) -> str:
    """A measured value with `decimals` decimals ("2.50"); a wild one such as 1e300 as
    "1.00e+300" rather than 301 digits. `trim` drops the trailing zeros of the fixed form."""
    if not abs(value) < _READING_FIXED_BELOW:  # NaN and infinities too: Python names them
        return f"{value:.{decimals}e}" if math.isfinite(value) else f"{value:.{decimals}f}"
    text = f"{value:.{decimals}f}"
    return text.rstrip("0").rstrip(".") if trim and "." in text else text


def print_table(rows: Sequence[Sequence[str]], out: IO[str], *,
                right: Collection[int] = (), indent: str = "") -> None:
    """Rows of cells in columns two spaces apart, the first row being the header. Columns
    listed in `right` are right-aligned; the last column is padded only then."""
    if not rows:
        return
    count = len(rows[0])
    widths = [max(len(row[column]) for row in rows) for column in range(count)]
    for row in rows:
        cells = [cell.rjust(width) if column in right
                 else cell.ljust(width) if column < count - 1 else cell
                 for column, (cell, width) in enumerate(zip(row, widths, strict=False))]
        print((indent + "  ".join(cells)).rstrip(), file=out)


def grid_kind(topics: Sequence[str]) -> str:
    """What users call the occupancy grids of these topics: a costmap and a map share their
    message type, and the name is what tells them apart (a map server's /map, the planners'
    .../costmap); a row of both says what they share."""
    costmaps = sum("costmap" in topic.lower() for topic in topics)
    return "costmap" if costmaps == len(topics) else "map" if costmaps == 0 else "occupancy grid"
