"""Running the bags' tasks on a Dask cluster given by its scheduler or its client, or locally."""

from __future__ import annotations

import contextlib
import os
import time
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeAlias

from vantorel._extras import require, require_installed
from vantorel.fleet.discovery import find_recordings
from vantorel.fleet.local import (
    FleetStopped,
    LocalPool,
    _ProgressBar,
    largest_first,
    run_here,
    total_bytes,
)
from vantorel.fleet.report import FleetReport
from vantorel.fleet.rows import MissionRow
from vantorel.fleet.task import error_text, summarize_bag
from vantorel.layout import Bag
from vantorel.rules import Rules

if TYPE_CHECKING:
    from distributed import Client

    # A scheduler's address (tcp://host:8786), a client of the caller's, or a local run.
    Scheduler: TypeAlias = str | Client | None


# A bag's task running longer than this (seconds) becomes a row saying so, unless the caller
# gives another limit; the rest of the fleet goes on.
TASK_TIMEOUT_S = 1800.0
# A cluster without any worker for this long (seconds) stops the run: its tasks would wait forever.
NO_WORKER_S = 60.0
# A scheduler that does not answer within this many seconds is reported, not waited for.
CONNECT_TIMEOUT_S = 5.0
# How often the tasks' deadlines and the cluster's workers are looked at (seconds).
_POLL_S = 0.5


# A local fleet holding less than this in all is analysed in the calling process: worker
# processes cost more than such bags take one after another (each load still uses every core).
IN_PROCESS_BYTES = 512 * 1024 * 1024


@contextlib.contextmanager
def _client(scheduler: str | Client, workers: int | None) -> Iterator[Client]:
    """A client of the cluster at `scheduler`'s address, or the caller's client as it is."""
    distributed = require("dask.distributed", "fleet", "fleet analysis")
    if workers is not None:
        raise ValueError("workers applies only to a local run (scheduler=None)")
    if isinstance(scheduler, distributed.Client):
        yield scheduler  # the caller's: used as it is, never closed
        return
    with distributed.Client(str(scheduler), timeout=CONNECT_TIMEOUT_S) as client:
        yield client


def run_tasks(client: Client, bags: Sequence[Path | Bag], progress: bool = False, *,
              rules: Any = None, pages: str | os.PathLike[str] | None = None,
              timeout: float = TASK_TIMEOUT_S) -> list[MissionRow]:
    """One task per bag on `client`'s cluster; rows in the order of `bags`. A task that fails
    outside the analysis (a worker that died, a lost connection) is a row with its error, and
    so is one running longer than `timeout` seconds (it is cancelled). `rules` and `pages` as
    `summarize_bag` takes them. Raises FleetStopped, holding the rows of the bags that
    finished, when the cluster has had no worker for NO_WORKER_S seconds."""
    paths = [os.fspath(bag.path if isinstance(bag, Bag) else bag) for bag in bags]
    # Not pure: a bag under the same path may hold other messages the next time.
    threads_by_host: dict[str, int] = {}
    for worker in client.scheduler_info().get("workers", {}).values():
        host = worker.get("host")
        if host is not None:
            threads_by_host[host] = threads_by_host.get(host, 0) + int(worker.get("nthreads", 1))
    order = largest_first(bags)  # the cluster starts tasks in the order they come
    submitted = client.map(summarize_bag, [bags[index] for index in order], pure=False,
                           task_threads_by_host=threads_by_host, rules=rules,
                           pages=os.fspath(pages) if pages is not None else None)
    futures: list[Any] = [None] * len(bags)
    for index, future in zip(order, submitted, strict=True):
        futures[index] = future
    return collect_rows(client, futures, paths, progress, timeout=timeout)


def collect_rows(client: Client, futures: Sequence[Any], paths: Sequence[str],
                 progress: bool = False, *, timeout: float = TASK_TIMEOUT_S
                 ) -> list[MissionRow]:
    """The rows of `futures`, the tasks of the bags at `paths`, as run_tasks gives them. A
    task's time counts from when the scheduler first shows it running, not from its
    submission: queued behind other bags, it is not late."""
    distributed = require("dask.distributed", "fleet", "fleet analysis")
    cluster: Any = client  # processing() and cancel() carry no annotations
    position = {future.key: index for index, future in enumerate(futures)}
    rows: list[MissionRow | None] = [None] * len(paths)
    pending = {future.key: future for future in futures}
    running_since: dict[Any, float] = {}
    no_worker_since: float | None = None
    last_look = time.monotonic()
    bar = _ProgressBar(len(paths), progress)
    done = failed = 0

    def finish(key: Any, row: MissionRow) -> None:
        nonlocal done, failed
        del pending[key]
        rows[position[key]] = row
        done += 1
        failed += not row.ok
        bar.update(done, failed)

    completed = distributed.as_completed(futures)
    try:
        while pending:
            for future in completed.next_batch(block=False):
                if future.key not in pending:
                    continue  # cancelled here for its time
                index = position[future.key]
                if future.status == "finished":
                    row = MissionRow.from_summary(future.result())
                elif future.status == "error":
                    row = MissionRow(path=paths[index], error=error_text(future.exception()))
                else:
                    row = MissionRow(path=paths[index], error=f"the task was {future.status}")
                future.release()
                finish(future.key, row)
            now = time.monotonic()
            if not pending or now - last_look < _POLL_S:
                time.sleep(0.02 if pending else 0)
                continue
            last_look = now
            processing: dict[str, list[Any]] = cluster.processing()
            if processing:
                no_worker_since = None
            elif no_worker_since is None:
                no_worker_since = now
            elif now - no_worker_since >= NO_WORKER_S:
                rows_so_far = [row for row in rows if row is not None]
                raise FleetStopped(
                    f"the cluster has had no worker for {NO_WORKER_S:g} s; "
                    f"{len(pending)} of {len(paths)} bags not analysed", FleetReport(rows_so_far))
            running = {key for keys in processing.values() for key in keys}
            for key in [key for key in pending if key in running]:
                started = running_since.setdefault(key, now)
                if now - started > timeout:
                    pending[key].cancel()
                    finish(key, MissionRow(path=paths[position[key]],
                                           error=f"took longer than {timeout:g} s"))
    finally:
        bar.close()
        if pending:
            cluster.cancel(list(pending.values()))
    return [row for row in rows if row is not None]


def analyze(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]], *,
            scheduler: Scheduler = None, workers: int | None = None,
            progress: bool = True, rules: Any = None,
            pages: str | os.PathLike[str] | None = None,
            timeout: float | None = None) -> FleetReport:
    """Analyses every bag of `paths` (see find_bags) as one task each, on worker processes of
    this machine or on a Dask cluster.

    Each bag's incidents are judged by `rules` (a Rules or a rules file's path), else by the
    vantorel.yaml beside it or above it, as `vantorel failures` judges them. With `pages`, each
    worker writes its bag's report page into that folder (the fleet page links them).

    scheduler None runs the bags on `workers` local processes (default: one per core, at most
    one a bag), each fed one bag at a time, largest first, and allowed its share of the
    machine's memory (memory_limit; a bag's mapped file counts not): a bag that needs more, or
    whose worker dies, is a row saying so, and the worker is replaced. A fleet of less than
    IN_PROCESS_BYTES in all, with neither `workers` nor `timeout` given, runs in this process,
    where starting workers would cost more than its bags. A scheduler address
    ("tcp://host:8786") or a distributed.Client uses that Dask cluster as it is; one that does
    not answer within CONNECT_TIMEOUT_S seconds is an OSError. `progress` shows a bar on stderr
    when it is a terminal.

    A bag whose task runs longer than `timeout` seconds (default TASK_TIMEOUT_S) is a row
    "took longer than N s" and the run goes on; the in-process path applies no limit, so a
    `timeout` given explicitly always uses worker processes. A Dask cluster with no worker for
    NO_WORKER_S seconds, or local workers that cannot be started, raise FleetStopped, whose
    `report` holds the bags that finished. Ctrl-C (KeyboardInterrupt) stops the local workers.
    Run locally, call this under `if __name__ == "__main__":` in a script: the worker
    processes import the script's main module."""
    require_installed("dask.distributed", "fleet", "fleet analysis")
    bags = find_recordings(paths)
    if not bags:
        raise ValueError("no bags found in the paths given")
    if rules is not None and not isinstance(rules, Rules):
        rules = Rules.coerce(rules)  # a bad file stops here, not once per bag
    if pages is not None:
        Path(pages).mkdir(parents=True, exist_ok=True)
        pages = Path(pages).resolve()
    if timeout is not None and not timeout > 0:
        raise ValueError(f"the task timeout must be a positive number of seconds, not {timeout}")
    if (scheduler is None and workers is None and timeout is None
            and total_bytes(bags) < IN_PROCESS_BYTES):
        return FleetReport(run_here(bags, progress, rules=rules, pages=pages))
    limit = TASK_TIMEOUT_S if timeout is None else timeout
    if scheduler is None:
        pool = LocalPool(workers if workers is not None else os.cpu_count() or 1)
        return FleetReport(pool.run(bags, progress, rules=rules, pages=pages, timeout=limit))
    with _client(scheduler, workers) as client:
        rows = run_tasks(client, bags, progress, rules=rules, pages=pages, timeout=limit)
    return FleetReport(rows)
