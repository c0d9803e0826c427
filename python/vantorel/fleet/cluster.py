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


@contextlib.contextmanager
def _client(scheduler: Scheduler, workers: int | None) -> Iterator[Client]:
    distributed = require("dask.distributed", "fleet", "fleet analysis")
    if isinstance(scheduler, distributed.Client):
        if workers is not None:
            raise ValueError("workers applies only to the local cluster (scheduler=None)")
        yield scheduler  # the caller's: used as it is, never closed
        return
    if scheduler is not None:
        if workers is not None:
            raise ValueError("workers applies only to the local cluster (scheduler=None)")
        with distributed.Client(str(scheduler)) as client:
            yield client
        return
    count = workers if workers is not None else os.cpu_count() or 1
    if count < 1:
        raise ValueError(f"workers must be at least 1, not {count}")
    # No dashboard, and the scheduler's own HTTP server on a free port: on its default one,
    # busy with another cluster, Dask would warn the user and take another.
    with distributed.LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                                  dashboard_address="127.0.0.1:0",
                                  scheduler_kwargs={"dashboard": False}) as cluster:
        with distributed.Client(cluster) as client:
            yield client


def run_tasks(client: Client, bags: Sequence[Path | Bag], progress: bool = False, *,
              rules: Any = None, pages: str | os.PathLike[str] | None = None
              ) -> list[MissionRow]:
    """One task per bag on `client`'s cluster; rows in the order of `bags`. A task that fails
    outside the analysis (a worker that died, a lost connection) is a row with its error.
    `rules` and `pages` as `summarize_bag` takes them."""
    distributed = require("dask.distributed", "fleet", "fleet analysis")
    paths = [os.fspath(bag.path if isinstance(bag, Bag) else bag) for bag in bags]
    # Not pure: a bag under the same path may hold other messages the next time.
    threads_by_host: dict[str, int] = {}
    for worker in client.scheduler_info().get("workers", {}).values():
        host = worker.get("host")
        if host is not None:
            threads_by_host[host] = threads_by_host.get(host, 0) + int(worker.get("nthreads", 1))
    futures = client.map(summarize_bag, list(bags), pure=False,
                         task_threads_by_host=threads_by_host, rules=rules,
                         pages=os.fspath(pages) if pages is not None else None)
    position = {future.key: index for index, future in enumerate(futures)}
    rows: list[MissionRow | None] = [None] * len(paths)
    bar = _ProgressBar(len(paths), progress)
    failed = 0
    try:
        for done, future in enumerate(distributed.as_completed(futures), start=1):
            index = position[future.key]
            if future.status == "finished":
                row = MissionRow.from_summary(future.result())
            elif future.status == "error":
                row = MissionRow(path=paths[index], error=error_text(future.exception()))
            else:
                row = MissionRow(path=paths[index], error=f"the task was {future.status}")
            future.release()
            rows[index] = row
            failed += not row.ok
            bar.update(done, failed)
    finally:
        bar.close()
    return [row for row in rows if row is not None]


def analyze(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]], *,
            scheduler: Scheduler = None, workers: int | None = None,
            progress: bool = True, rules: Any = None,
            pages: str | os.PathLike[str] | None = None) -> FleetReport:
    """Analyses every bag of `paths` (see find_bags) as one task each on a Dask cluster.

    Each bag's incidents are judged by `rules` (a Rules or a rules file's path), else by the
    vantorel.yaml beside it or above it, as `vantorel failures` judges them. With `pages`, each
    worker writes its bag's report page into that folder (the fleet page links them).

    scheduler None starts a local cluster of `workers` processes (default: one per core) and
    closes it afterwards, except that a fleet of less than IN_PROCESS_BYTES in all, with
    `workers` not given, runs in this process, where a cluster's start would cost more than
    its bags; a scheduler address ("tcp://host:8786") or a distributed.Client
    uses that cluster as it is. `progress` shows a bar on stderr when it is a terminal.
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
    if scheduler is None and workers is None and _total_bytes(bags) < IN_PROCESS_BYTES:
        return FleetReport(run_here(bags, progress, rules=rules, pages=pages))
    with _client(scheduler, workers) as client:
        rows = run_tasks(client, bags, progress, rules=rules, pages=pages)
    return FleetReport(rows)
