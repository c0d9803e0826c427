"""Failure positions clustered into zones (the greedy rule of the package's docstring)."""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Sequence

from vantorel.fleet.rows import Zone, most_common

JOIN_RADIUS_M = 5.0


def cluster_failures(points: Sequence[tuple[float, float, str]],
                     join_radius: float = JOIN_RADIUS_M) -> list[Zone]:
    """Zones of (x, y, failure type) points, by the greedy rule of this module's docstring."""
    order = sorted(range(len(points)), key=lambda i: points[i])
    sums: list[list[float]] = []  # per zone: sum x, sum y
    members: list[list[int]] = []
    cells: dict[tuple[int, int], set[int]] = {}

    def cell_of(x: float, y: float) -> tuple[int, int]:
        return (math.floor(x / join_radius), math.floor(y / join_radius))

    def centre(zone: int) -> tuple[float, float]:
        count = len(members[zone])
        return (sums[zone][0] / count, sums[zone][1] / count)

    for index in order:
        x, y, _ = points[index]
        cx, cy = cell_of(x, y)
        best: tuple[float, int] | None = None
        for near in ((cx + dx, cy + dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1)):
            for zone in cells.get(near, ()):
                zx, zy = centre(zone)
                candidate = (math.hypot(x - zx, y - zy), zone)
                if candidate[0] <= join_radius and (best is None or candidate < best):
                    best = candidate
        if best is None:
            zone = len(members)
            sums.append([x, y])
            members.append([index])
            cells.setdefault((cx, cy), set()).add(zone)
            continue
        zone = best[1]
        before = cell_of(*centre(zone))
        sums[zone][0] += x
        sums[zone][1] += y
        members[zone].append(index)
        after = cell_of(*centre(zone))
        if after != before:
            cells[before].discard(zone)
            cells.setdefault(after, set()).add(zone)

    zones = []
    for zone, indices in enumerate(members):
        zx, zy = centre(zone)
        spread = max(math.hypot(points[i][0] - zx, points[i][1] - zy) for i in indices)
        counts = Counter(points[i][2] for i in indices)
        zones.append(Zone("", most_common(counts), zx, zy, max(spread, join_radius / 2),
                          len(indices), dict(sorted(counts.items())), tuple(sorted(indices))))
    zones.sort(key=lambda z: (-z.failure_count, z.center_x, z.center_y))
    width = max(3, len(str(len(zones))))
    return [Zone(f"zone_{rank:0{width}d}", z.dominant_failure_type, z.center_x, z.center_y,
                 z.radius, z.failure_count, z.counts, z.members)
            for rank, z in enumerate(zones, start=1)]
