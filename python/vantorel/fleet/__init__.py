"""A fleet's bags diagnosed in parallel, on this machine's cores or on a Dask cluster.

    report = vantorel.fleet.analyze(["/data/2026-12-24"])   # local: one worker process a core
    report = vantorel.fleet.analyze(paths, scheduler="tcp://head:8786")
    print(report.statistics, report.hotspots[:3])

Each bag is one task: a worker opens it, decodes it, runs the failure detection and the
incident search, and sends back a small summary (counts, the incidents' times and positions,
or the error text). Neither a Mission nor its events ever leave the worker, and the task graph
holds only paths, so the workers must see the bags under the same paths as the caller (one
machine, or a shared file system). Workers need vantorel installed. A local run starts no
cluster: its workers are processes of its own (vantorel.fleet.local), forked from the caller
where it is light (one thread, little memory), else from a server that imported vantorel once.

The fleet counts incidents, as `vantorel failures` lists them for each bag (one per episode),
judged by the bags' rules. Hotspots cluster the incidents' positions in a frame the bags
share (GNSS, or a map frame; never odometry, whose origin differs per boot). Clustering is
greedy: incidents are taken in order of (x, y, kind); each joins the zone whose current centre
is nearest and at most JOIN_RADIUS_M away, or starts a new zone; a zone's centre is the mean
of its members. A zone's radius is the largest distance of a member from its centre, and at
least JOIN_RADIUS_M / 2. Zones are ranked by incident count (then by centre) and named
zone_001, zone_002, ... in that order.

dask[distributed] and pyarrow are the extra `fleet`: pip install 'vantorel[fleet]' (every run
asks for it, a local one too).
"""

from __future__ import annotations

from vantorel.fleet.cluster import (
    CONNECT_TIMEOUT_S,
    NO_WORKER_S,
    TASK_TIMEOUT_S,
    analyze,
    collect_rows,
    run_tasks,
)
from vantorel.fleet.discovery import find_bags
from vantorel.fleet.local import FleetStopped, LocalPool, memory_limit
from vantorel.fleet.hotspots import JOIN_RADIUS_M, cluster_failures
from vantorel.fleet.report import FleetReport, is_map_frame
from vantorel.fleet.rows import (
    IncidentPoint,
    KindRow,
    MissionRow,
    RobotRow,
    Zone,
)
from vantorel.fleet.task import GNSS_MAX_GAP_S, cores_per_task, summarize_bag

__all__ = [
    "CONNECT_TIMEOUT_S",
    "FleetStopped",
    "NO_WORKER_S",
    "TASK_TIMEOUT_S",
    "collect_rows",
    "GNSS_MAX_GAP_S",
    "JOIN_RADIUS_M",
    "FleetReport",
    "IncidentPoint",
    "KindRow",
    "LocalPool",
    "MissionRow",
    "RobotRow",
    "Zone",
    "analyze",
    "cluster_failures",
    "cores_per_task",
    "find_bags",
    "is_map_frame",
    "main",
    "memory_limit",
    "run_tasks",
    "summarize_bag",
]


def main(argv: list[str] | None = None) -> int:
    """The command on its own (`python -m vantorel.fleet PATH...`)."""
    from vantorel.cli.fleet import main as command

    return command(argv)
