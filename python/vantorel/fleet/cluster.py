"""Running the bags' tasks on a Dask cluster, local or given."""

from __future__ import annotations

import contextlib
import os
import sys
import time
from collections.abc import Iterable, Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, TypeAlias

from vantorel._extras import require, require_installed
from vantorel.fleet.discovery import find_recordings
from vantorel.fleet.report import FleetReport
from vantorel.fleet.rows import MissionRow
from vantorel.fleet.task import error_text, summarize_bag
from vantorel.layout import Bag
from vantorel.rules import Rules

if TYPE_CHECKING:
    from distributed import Client

    # A scheduler's address (tcp://host:8786), a client of the caller's, or a local cluster.
    Scheduler: TypeAlias = str | Client | None


class _ProgressBar:
    """One line on a terminal's stderr, redrawn as bags finish; nothing elsewhere."""

    def __init__(self, total: int, shown: bool) -> None:
        self._total = total
        self._stream = sys.stderr
        self._shown = shown and self._stream.isatty()
        self._started = time.monotonic()

    def update(self, done: int, failed: int) -> None:
        if not self._shown:
            return
        width = 30
        filled = width * done // max(self._total, 1)
        elapsed = int(time.monotonic() - self._started)
        note = f", {failed} failed" if failed else ""
        self._stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{self._total}"
                           f" bags{note}, {elapsed // 60}:{elapsed % 60:02d}")
        self._stream.flush()

    def close(self) -> None:
        if self._shown:
            self._stream.write("\n")
            self._stream.flush()


# A bag's task running longer than this (seconds) becomes a row saying so, unless the caller
# gives another limit; the rest of the fleet goes on.
TASK_TIMEOUT_S = 1800.0
# A cluster without any worker for this long (seconds) stops the run: its tasks would wait forever.
NO_WORKER_S = 60.0
# A scheduler that does not answer within this many seconds is reported, not waited for.
CONNECT_TIMEOUT_S = 5.0
# How often the tasks' deadlines and the cluster's workers are looked at (seconds).
_POLL_S = 0.5


class FleetStopped(RuntimeError):
    """The run stopped before every bag was done; `report` holds the bags that finished."""

    def __init__(self, message: str, report: FleetReport) -> None:
        super().__init__(message)
        self.report = report


# A local fleet holding less than this in all is analysed in the calling process: a cluster of
# worker processes takes about a second to start, longer than such bags take one after another
# (each load still uses every core).
IN_PROCESS_BYTES = 512 * 1024 * 1024


def _total_bytes(bags: Sequence[Path | Bag]) -> int:
    total = 0
    for bag in bags:
        for file in bag.files if isinstance(bag, Bag) else (bag,):
            with contextlib.suppress(OSError):
                total += file.stat().st_size
    return total


def run_here(bags: Sequence[Path | Bag], progress: bool = False, *, rules: Any = None,
             pages: str | os.PathLike[str] | None = None) -> list[MissionRow]:
    """The bags' tasks one after another in this process; rows in the order of `bags`."""
    rows = []
    bar = _ProgressBar(len(bags), progress)
    try:
        for done, bag in enumerate(bags, start=1):
            summary = summarize_bag(bag if isinstance(bag, Bag) else os.fspath(bag),
                                    rules=rules,
                                    pages=os.fspath(pages) if pages is not None else None)
            rows.append(MissionRow.from_summary(summary))
            bar.update(done, sum(not row.ok for row in rows))
    finally:
        bar.close()
    return rows


# Dask's defaults for distributed.nanny.pre-spawn-environ.
_PRE_SPAWN_ENVIRON = {"MALLOC_TRIM_THRESHOLD_": 65536, "OMP_NUM_THREADS": 1,
                      "MKL_NUM_THREADS": 1, "OPENBLAS_NUM_THREADS": 1}
# What a local cluster's worker server imports once, so that each worker it forks starts with
# them: Dask's worker, and the modules a bag's task runs.
_WORKER_IMPORTS = ["distributed", "vantorel.recording", "vantorel.fleet.task"]


def _start_worker_server() -> bool:
    """Starts (once per process) the server that the local cluster's workers are forked from,
    and says whether there is one. A worker forked from it starts in a fraction of the time of
    a fresh interpreter, and counts only its own pages as its memory, where one forked from
    the caller would count the caller's (a notebook's missions) against its limit. Started
    before the caller imports Dask: both imports run side by side."""
    import multiprocessing
    from multiprocessing import forkserver

    if "forkserver" not in multiprocessing.get_all_start_methods():
        return False
    import dask

    # The variables Dask sets before it starts a worker process, the server's and so its
    # workers': MALLOC_TRIM_THRESHOLD_, so that a worker gives back what a bag's load freed,
    # and one thread for numpy's BLAS, which would otherwise start a thread per core in the
    # server (a process forked with threads inherits their locks, never the threads).
    # Dask's own defaults are known once distributed is imported, which comes after.
    wanted = {**_PRE_SPAWN_ENVIRON,
              **dask.config.get("distributed.nanny.pre-spawn-environ", default={})}
    environ = {name: os.environ.get(name, str(value))
               for name, value in wanted.items() if value is not None}
    saved = {name: os.environ.get(name) for name in environ}
    multiprocessing.get_context("forkserver").set_forkserver_preload(_WORKER_IMPORTS)
    os.environ.update(environ)
    try:
        forkserver.ensure_running()
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
    return True


@contextlib.contextmanager
def _forked_workers(started: bool) -> Iterator[None]:
    """Dask's workers started by the worker server while the block runs (its restarts too)."""
    if not started:
        yield
        return
    import dask
    import distributed.utils

    # Dask would otherwise import its optional packages (pandas among them) here, only to
    # list them for a server that is already running.
    if hasattr(distributed.utils, "_forkserver_preload_set"):
        distributed.utils._forkserver_preload_set = True
    with dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"}):
        yield


@contextlib.contextmanager
def _client(scheduler: Scheduler, workers: int | None) -> Iterator[Client]:
    count = workers if workers is not None else os.cpu_count() or 1
    if scheduler is None and count < 1:
        raise ValueError(f"workers must be at least 1, not {count}")
    require_installed("dask.distributed", "fleet", "fleet analysis")
    server = scheduler is None and _start_worker_server()
    distributed = require("dask.distributed", "fleet", "fleet analysis")
    if isinstance(scheduler, distributed.Client):
        if workers is not None:
            raise ValueError("workers applies only to the local cluster (scheduler=None)")
        yield scheduler  # the caller's: used as it is, never closed
        return
    if scheduler is not None:
        if workers is not None:
            raise ValueError("workers applies only to the local cluster (scheduler=None)")
        with distributed.Client(str(scheduler), timeout=CONNECT_TIMEOUT_S) as client:
            yield client
        return
    # No dashboard, and the scheduler's own HTTP server on a free port: on its default one,
    # busy with another cluster, Dask would warn the user and take another.
    with _forked_workers(server), distributed.LocalCluster(
            n_workers=count, threads_per_worker=1, processes=True,
            dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False}) as cluster:
        with distributed.Client(cluster) as client:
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
    # Largest first (the cluster starts tasks in the order they come): the fleet's last
    # minutes are not one large bag's load on one worker while the others idle.
    order = sorted(range(len(bags)), key=lambda index: -_total_bytes(bags[index:index + 1]))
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
    """Analyses every bag of `paths` (see find_bags) as one task each on a Dask cluster.

    Each bag's incidents are judged by `rules` (a Rules or a rules file's path), else by the
    vantorel.yaml beside it or above it, as `vantorel failures` judges them. With `pages`, each
    worker writes its bag's report page into that folder (the fleet page links them).

    scheduler None starts a local cluster of `workers` processes (default: one per core) and
    closes it afterwards, except that a fleet of less than IN_PROCESS_BYTES in all, with
    `workers` not given, runs in this process, where a cluster's start would cost more than
    its bags; a scheduler address ("tcp://host:8786") or a distributed.Client
    uses that cluster as it is; one that does not answer within CONNECT_TIMEOUT_S seconds is
    an OSError. `progress` shows a bar on stderr when it is a terminal.

    A bag whose task runs longer than `timeout` seconds (default TASK_TIMEOUT_S) is a row
    "took longer than N s" and the run goes on; the in-process path applies no limit, so a
    `timeout` given explicitly always uses a cluster. A cluster with no worker for NO_WORKER_S
    seconds raises FleetStopped, whose `report` holds the bags that finished.
    On a local cluster, call this under `if __name__ == "__main__":` in a script: the
    worker processes import the script's main module."""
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
            and _total_bytes(bags) < IN_PROCESS_BYTES):
        return FleetReport(run_here(bags, progress, rules=rules, pages=pages))
    with _client(scheduler, workers) as client:
        rows = run_tasks(client, bags, progress, rules=rules, pages=pages,
                         timeout=TASK_TIMEOUT_S if timeout is None else timeout)
    return FleetReport(rows)
