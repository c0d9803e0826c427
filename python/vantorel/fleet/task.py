"""One bag's task, run inside a worker: open, diagnose, send back a small summary."""

from __future__ import annotations

import logging
import math
import os
import threading
import time
from collections import Counter
from typing import Any

from vantorel.geo import GNSS_MAX_GAP_S as GNSS_MAX_GAP_S
from vantorel.geo import GnssIndex
from vantorel.layout import Bag


def error_text(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    if isinstance(error, OSError) and text:
        return text[0]
    return f"{type(error).__name__}: {text[0]}" if text else type(error).__name__


def _analyse(rec: Any) -> dict[str, Any]:
    robots = list(rec.robots)
    # An incident of no robot of the recording is placed on the first robot with a track.
    tracked = next((robot for robot in robots if rec.track(robot)), None)
    main_robot = tracked if tracked is not None else (robots[0] if robots else None)
    gnss = GnssIndex(rec.gnss)

    def place(time_s: float, robot: str | None) -> list[float | str | None]:
        """x, y, latitude, longitude and the frame of (x, y): the track's, which is the map
        where the recording places the odometry in one."""
        position = rec.position_at(time_s, robot=robot) if robot is not None else None
        if position is not None and not all(map(math.isfinite, position)):
            position = None  # an odometry of NaN or inf places nothing
        fix = gnss.at(time_s)
        frame = None
        if position is not None:
            # Poses that name no frame are a localizer's output, in its map.
            frame = position.frame or (
                "map" if rec._track_frames.get(robot, (None, ""))[1] == "poses" else None)
        return [*(position if position is not None else (None, None)),
                *(fix if fix is not None else (None, None)), frame]

    # The module's own failures are counted only (hotspots and rows are the incidents'), so a
    # bag of thousands of near collisions still sends back a summary of a few kilobytes.
    failures = dict(sorted(Counter(failure.get_failure_type()
                                   for failure in rec.mission.detect_failures()).items()))
    fault_of = {incident.id: number for number, repeat in enumerate(rec.repeats())
                for incident in repeat.incidents}
    incidents = []
    for incident in rec.incidents():
        robot = incident.robot if incident.robot in robots else main_robot
        incidents.append([incident.kind, incident.start, incident.end, incident.severity,
                          robot, incident.topic, *place(incident.start, robot), incident.id,
                          incident.start_ns, incident.end_ns, fault_of[incident.id]])
    return {
        "id": rec.id, "name": rec.name, "storage": rec.storage, "robots": robots,
        "start": rec.start, "duration": rec.duration,
        "messages": sum(topic.count for topic in rec.topics),
        "failures": failures, "incidents": incidents, "warnings": list(rec.warnings),
        "rules": rec.rules.source if rec.rules is not None else None,
    }


def _page_name(rec: Any) -> str:
    return f"{rec.name}-{rec.id[:8]}.html"


def cores_per_task(task_threads_by_host: dict[str, int] | None) -> int:
    """The cores one task's load may keep busy: this machine's, shared among the tasks its
    workers run at once; 0 (all of them) outside a worker or where the count is unknown."""
    if not task_threads_by_host:
        return 0
    try:
        from distributed import get_worker
        from distributed.comm.addressing import get_address_host

        host = get_address_host(get_worker().address)
    except (ImportError, ValueError):
        return 0
    tasks = task_threads_by_host.get(host)
    # Rounded up: a core shared by two tasks is busier than one left idle by both.
    return max(1, math.ceil((os.cpu_count() or 1) / tasks)) if tasks else 0


class _QuietTasks(logging.Filter):
    """Drops the warnings a recording logs while a task of this thread opens it: its row keeps
    them, and a worker would otherwise print each bag's to the terminal."""

    def __init__(self) -> None:
        super().__init__()
        self.local = threading.local()

    def filter(self, record: logging.LogRecord) -> bool:
        return record.levelno >= logging.ERROR or not getattr(self.local, "in_task", False)


_quiet = _QuietTasks()


def summarize_bag(path: str | Bag,
                  task_threads_by_host: dict[str, int] | None = None, *,
                  rules: Any = None, pages: str | None = None,
                  cores: int | None = None) -> dict[str, Any]:
    """The task run for one bag: its summary as plain values, or the error that stopped it.
    `task_threads_by_host`: how many tasks each machine's workers run at once, so that the
    loads side by side share its cores rather than each starting a thread per core. `rules`
    (a Rules or a rules file's path) judge its incidents, else the vantorel.yaml beside the bag
    or above it; `pages`: a folder to write the bag's report page into; `cores`: the cores its
    load may keep busy, where the caller knows them (a local worker)."""
    started = time.perf_counter()
    location = os.fspath(path.path) if isinstance(path, Bag) else path
    summary: dict[str, Any] = {"path": location}
    logger = logging.getLogger("vantorel")
    if _quiet not in logger.filters:
        logger.addFilter(_quiet)
    _quiet.local.in_task = True
    try:
        from vantorel.recording import _open
        from vantorel.rules import Rules, find_rules

        if rules is None:
            found = find_rules(location)
            rules = Rules.load(found) if found is not None else None
        rec = _open(path, decode=True, rules=rules,
                    cores=cores if cores is not None else cores_per_task(task_threads_by_host))
        summary.update(_analyse(rec))
        if pages is not None:
            from vantorel.report import write

            summary["report"] = os.fspath(write(rec, os.path.join(pages, _page_name(rec))))
    except Exception as error:  # a bag that cannot be analysed is a row, never the fleet's end
        summary["error"] = error_text(error)
    finally:
        _quiet.local.in_task = False
    summary["seconds"] = time.perf_counter() - started
    return summary
