"""A local fleet's tasks on worker processes of our own, one bag at a time each.

A worker is forked from a small server process that imported vantorel once (so it starts in
milliseconds and counts only its own pages as its memory), or from the caller itself where that
is as clean (one thread, little memory of its own: a command, a script), which spares the
server's start; it is fed one bag at a time over a pipe, largest bag first. Whatever happens
to a task (an error, a worker that dies, runs past its time or past its memory) is that bag's
row; a worker that is lost is replaced.
"""

from __future__ import annotations

import contextlib
import math
import os
import resource
import signal
import sys
import time
from collections import deque
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

from vantorel.fleet.report import FleetReport
from vantorel.fleet.rows import MissionRow
from vantorel.fleet.task import error_text, summarize_bag
from vantorel.layout import Bag


class FleetStopped(RuntimeError):
    """The run stopped before every bag was done; `report` holds the bags that finished."""

    def __init__(self, message: str, report: FleetReport) -> None:
        super().__init__(message)
        self.report = report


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


def total_bytes(bags: Sequence[str | os.PathLike[str] | Bag]) -> int:
    total = 0
    for bag in bags:
        for file in bag.files if isinstance(bag, Bag) else (bag,):
            with contextlib.suppress(OSError):
                total += os.stat(file).st_size
    return total


def largest_first(bags: Sequence[str | os.PathLike[str] | Bag]) -> list[int]:
    """The bags' indexes, largest first: the fleet's last minutes are not one large bag's load
    on one worker while the others idle."""
    return sorted(range(len(bags)), key=lambda index: -total_bytes(bags[index:index + 1]))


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


# Dask's defaults for distributed.nanny.pre-spawn-environ, which its workers and ours get alike:
# MALLOC_TRIM_THRESHOLD_, so that a worker gives back what a bag's load freed, and one thread
# for numpy's BLAS, which would otherwise start a thread per core in the server (a process
# forked with threads inherits their locks, never the threads).
_PRE_SPAWN_ENVIRON = {"MALLOC_TRIM_THRESHOLD_": 65536, "OMP_NUM_THREADS": 1,
                      "MKL_NUM_THREADS": 1, "OPENBLAS_NUM_THREADS": 1}
# What the worker server imports once, so that each worker forked from it starts with them.
_WORKER_IMPORTS = ["vantorel.recording", "vantorel.fleet.task", "vantorel.fleet.local"]


def start_worker_server(dask: bool = False) -> bool:
    """Starts (once per process) the server that local workers are forked from, and says
    whether there is one. A worker forked from it starts in a fraction of the time of a fresh
    interpreter, and counts only its own pages as its memory, where one forked from the caller
    would count the caller's (a notebook's missions). With `dask`, the server also imports
    Dask's worker and takes Dask's own worker environment."""
    import multiprocessing
    from multiprocessing import forkserver

    if "forkserver" not in multiprocessing.get_all_start_methods():
        return False
    wanted: dict[str, Any] = dict(_PRE_SPAWN_ENVIRON)
    imports = list(_WORKER_IMPORTS)
    if dask:
        import dask as dask_module

        wanted.update(dask_module.config.get("distributed.nanny.pre-spawn-environ", default={}))
        imports.insert(0, "distributed")
    environ = {name: os.environ.get(name, str(value))
               for name, value in wanted.items() if value is not None}
    saved = {name: os.environ.get(name) for name in environ}
    multiprocessing.get_context("forkserver").set_forkserver_preload(imports)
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


def memory_limit(workers: int) -> int:
    """Bytes one of `workers` local workers may hold, as Dask's default gives it: the machine's
    memory, or the cgroup's limit where lower, shared among the workers."""
    total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        with contextlib.suppress(OSError, ValueError):
            total = min(total, int(Path(path).read_text().strip()))  # "max": no limit
    return max(total // max(workers, 1), 1)


# How often a busy worker's memory is looked at (seconds).
MEMORY_POLL_S = 0.1


def _status_bytes(pid: int | str, field: bytes) -> int | None:
    try:
        with open(f"/proc/{pid}/status", "rb") as status:
            for line in status:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


def _anonymous_bytes(pid: int) -> int | None:
    """The process's resident anonymous memory: what it allocated. Pages of files it maps (a
    bag's) are the page cache's, which the kernel takes back at will, and count not."""
    return _status_bytes(pid, b"RssAnon:")


def _memory_text(limit: int) -> str:
    return f"needed more than the {limit / 2**20:.0f} MB of memory a worker may use"


def _die_with_parent() -> None:
    """Killed when the worker server ends, which it does when the caller ends, however."""
    with contextlib.suppress(OSError, AttributeError):
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _forks_itself(limit: int) -> bool:
    """Whether the caller may fork its workers itself: a process of one thread (a fork copies
    no other thread, only the locks they held) holding at most a sixteenth of a worker's limit,
    and 128 MB (which its workers would count as theirs). A notebook holding missions, or a
    process that ran a load (whose threads stay), uses the worker server instead."""
    import multiprocessing

    if "fork" not in multiprocessing.get_all_start_methods():
        return False
    try:
        threads = len(os.listdir("/proc/self/task"))
    except OSError:
        return False
    held = _anonymous_bytes(os.getpid())
    return threads == 1 and held is not None and held <= min(limit // 16, 128 << 20)


def _take_worker_environment() -> None:
    """What a worker forked from the server gets from it: set in a worker forked from the
    caller, and the allocator told of its trim threshold, read at the process's start."""
    for name, value in _PRE_SPAWN_ENVIRON.items():
        os.environ.setdefault(name, str(value))
    with contextlib.suppress(OSError, AttributeError, ValueError):
        import ctypes

        ctypes.CDLL(None).mallopt(-1, int(os.environ["MALLOC_TRIM_THRESHOLD_"]))  # M_TRIM_THRESHOLD


def _cap_data(limit: int) -> None:
    """The backstop of the caller's memory poll: an allocation faster than the poll is refused
    (MemoryError) once the worker's data passes what it held at its start plus twice its
    limit. Data, not resident memory: address space a load reserves counts, and mapped files
    do not, so the cap is set well above the limit."""
    held = _status_bytes("self", b"VmData:")
    if held is None:
        return
    _, hard = resource.getrlimit(resource.RLIMIT_DATA)
    cap = held + 2 * limit
    with contextlib.suppress(OSError, ValueError):
        resource.setrlimit(resource.RLIMIT_DATA,
                           (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))


def _serve(connection: Any, task: Callable[..., dict[str, Any]], options: dict[str, Any],
           limit: int, forked_from_caller: bool) -> None:
    """A worker: runs `task` on each bag it receives until its pipe closes."""
    # The caller stops the workers on Ctrl-C; a terminal sends it to the whole group.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    _die_with_parent()
    if forked_from_caller:
        _take_worker_environment()
    _cap_data(limit)
    while True:
        try:
            bag = connection.recv()
        except (EOFError, OSError):
            return
        if bag is None:
            return
        try:
            summary = task(bag, **options)
        except Exception as error:  # the task's own errors are caught; this is the rest
            summary = {"path": os.fspath(bag.path if isinstance(bag, Bag) else bag),
                       "error": error_text(error)}
        connection.send((summary, _status_bytes("self", b"VmHWM:") or 0))


class _Worker:
    def __init__(self, process: Any, connection: Any) -> None:
        self.process = process
        self.connection = connection
        self.index: int | None = None  # the bag it analyses
        self.started = 0.0

    def kill(self) -> None:
        with contextlib.suppress(OSError, ValueError):
            self.process.kill()

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.connection.close()


def _death_text(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
        return f"the worker analysing it died ({name})"
    return f"the worker analysing it ended (status {exitcode}) before the bag's summary"


class LocalPool:
    """`workers` worker processes on this machine, each allowed `limit` bytes of anonymous
    memory (default: memory_limit(workers)). `task` is called in a worker as
    task(bag, rules=..., pages=..., cores=...) and returns a bag's summary; summarize_bag by
    default. After run(), `peak_resident` is the largest resident memory (VmHWM) a worker had
    after a task, `peak_anonymous` the largest anonymous memory seen in a worker as it ran."""

    def __init__(self, workers: int, *, limit: int | None = None,
                 task: Callable[..., dict[str, Any]] = summarize_bag) -> None:
        if workers < 1:
            raise ValueError(f"workers must be at least 1, not {workers}")
        self.workers = workers
        self.limit = limit if limit is not None else memory_limit(workers)
        self.task = task
        self.peak_resident = self.peak_anonymous = 0

    def _start(self, context: Any, options: dict[str, Any]) -> _Worker:
        mine, theirs = context.Pipe()
        process = context.Process(
            target=_serve, daemon=True, name="vantorel-fleet-worker",
            args=(theirs, self.task, options, self.limit, context.get_start_method() == "fork"))
        process.start()
        theirs.close()
        return _Worker(process, mine)

    def run(self, bags: Sequence[str | os.PathLike[str] | Bag], progress: bool = False, *,
            rules: Any = None, pages: str | os.PathLike[str] | None = None,
            timeout: float = math.inf) -> list[MissionRow]:
        """One task per bag; rows in the order of `bags`. A bag whose task fails in any way
        (an error, its worker dying, running longer than `timeout` seconds or holding more
        than the memory limit) is a row with its error; a lost worker is replaced. Raises
        FleetStopped, holding the rows of the bags that finished, when no worker can be
        started; KeyboardInterrupt stops the workers."""
        import multiprocessing
        from multiprocessing.connection import wait

        context: Any = multiprocessing.get_context(
            "fork" if _forks_itself(self.limit)
            else "forkserver" if start_worker_server() else "spawn")
        paths = [os.fspath(bag.path if isinstance(bag, Bag) else bag) for bag in bags]
        cores = max(1, math.ceil((os.cpu_count() or 1) / min(self.workers, len(bags) or 1)))
        options = {"rules": rules, "pages": os.fspath(pages) if pages is not None else None,
                   "cores": cores}
        queue = deque(largest_first(bags))
        rows: list[MissionRow | None] = [None] * len(bags)
        crew: list[_Worker] = []
        bar = _ProgressBar(len(bags), progress)
        done = failed = 0
        last_poll = 0.0
        handed_again: set[int] = set()

        def finish(worker: _Worker, row: MissionRow) -> None:
            nonlocal done, failed
            assert worker.index is not None
            rows[worker.index] = row
            worker.index = None
            done += 1
            failed += not row.ok
            bar.update(done, failed)

        def hand(worker: _Worker) -> None:
            worker.index = queue.popleft()
            worker.started = time.monotonic()
            bag = bags[worker.index]
            try:
                worker.connection.send(bag if isinstance(bag, Bag) else os.fspath(bag))
            except OSError:  # it died idle (the kernel's OOM killer, a signal)
                worker.process.join()
                if worker.index in handed_again:
                    lose(worker, _death_text(worker.process.exitcode))
                    return
                handed_again.add(worker.index)  # once more, to the next worker
                queue.appendleft(worker.index)
                worker.index = None
                worker.close()
                crew.remove(worker)

        def lose(worker: _Worker, error: str) -> None:
            """The worker's bag is a row of `error`; the worker goes."""
            assert worker.index is not None
            finish(worker, MissionRow(path=paths[worker.index], error=error))
            worker.kill()
            worker.process.join()
            worker.close()
            crew.remove(worker)

        try:
            while done < len(bags):
                for worker in [w for w in crew if w.index is None]:
                    if queue:
                        hand(worker)
                # A worker is started and handed its bag at once: the first one's load runs
                # while the next ones start.
                while queue and len(crew) < self.workers:
                    try:
                        worker = self._start(context, options)
                    except OSError as error:
                        if crew:
                            break  # the others go on
                        raise FleetStopped(
                            f"no worker could be started ({error}); {len(bags) - done} of "
                            f"{len(bags)} bags not analysed",
                            FleetReport([row for row in rows if row is not None])) from error
                    crew.append(worker)
                    hand(worker)
                busy = [worker for worker in crew if worker.index is not None]
                ready = set(wait([w.connection for w in busy] + [w.process.sentinel for w in busy],
                                 timeout=MEMORY_POLL_S))
                for worker in busy:
                    if worker.connection in ready or worker.process.sentinel in ready:
                        try:
                            summary, resident = worker.connection.recv()
                        except (EOFError, OSError):
                            worker.process.join()
                            lose(worker, _death_text(worker.process.exitcode))
                            continue
                        self.peak_resident = max(self.peak_resident, resident)
                        row = MissionRow.from_summary(summary)
                        if row.error is not None and row.error.startswith("MemoryError"):
                            lose(worker, _memory_text(self.limit))  # a fresh one next
                        else:
                            finish(worker, row)
                now = time.monotonic()
                look = now - last_poll >= MEMORY_POLL_S
                last_poll = now if look else last_poll
                for worker in [w for w in crew if w.index is not None]:
                    if now - worker.started > timeout:
                        lose(worker, f"took longer than {timeout:g} s")
                    elif look:
                        held = _anonymous_bytes(worker.process.pid)
                        if held is None:
                            continue
                        self.peak_anonymous = max(self.peak_anonymous, held)
                        if held > self.limit:
                            lose(worker, _memory_text(self.limit))
        finally:
            bar.close()
            for worker in crew:
                if worker.index is None:
                    with contextlib.suppress(OSError, ValueError):
                        worker.connection.send(None)
                else:
                    worker.kill()
            deadline = time.monotonic() + 1.0
            for worker in crew:
                worker.process.join(max(0.0, deadline - time.monotonic()))
                if worker.process.exitcode is None:
                    worker.kill()
                    worker.process.join()
                worker.close()
        return [row for row in rows if row is not None]
