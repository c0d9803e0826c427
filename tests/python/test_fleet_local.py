"""A local fleet's own worker processes: whatever happens to one bag's task is its row, the lost
worker is replaced and the run goes on; Ctrl-C leaves no process behind."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from vantorel import fleet

LIMIT = 160 << 20


def misbehave(path, **options):
    """A bag's task that does what the bag's name says, else the real one."""
    name = Path(path).stem
    if name == "exits":
        os._exit(3)
    if name == "segfaults":
        os.kill(os.getpid(), signal.SIGSEGV)
    if name == "hangs":
        time.sleep(60)
    if name == "raises":
        raise RuntimeError("the task's own fault")
    if name == "grabs":  # at once: past the worker's data limit
        bytearray(3 * LIMIT)
    if name == "creeps":  # step by step: seen by the memory poll, under the data limit
        held = []
        for _ in range(int(1.8 * LIMIT) >> 23):
            held.append(bytearray(b"\x01") * (8 << 20))
            time.sleep(0.005)
        time.sleep(60)
    return fleet.summarize_bag(path, **options)


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_a_task_that_loses_its_worker_is_a_row_and_the_next_bags_get_a_new_one(tmp_path):
    pytest.importorskip("rosbags")
    from scripted import Scenario

    good = Scenario().laser("/scan", 10, 0, 2).write(tmp_path / "good")
    errors = {
        "exits": "the worker analysing it ended (status 3) before the bag's summary",
        "segfaults": "the worker analysing it died (SIGSEGV)",
        "hangs": "took longer than 2 s",
        "raises": "RuntimeError: the task's own fault",
        "grabs": "needed more than the 160 MB of memory a worker may use",
        "creeps": "needed more than the 160 MB of memory a worker may use",
    }
    limit = LIMIT
    if os.environ.get("VANTOREL_SANITIZED"):
        # Its own signal handlers and allocator; its shadow memory and quarantine count as
        # the worker's.
        for name in ("segfaults", "grabs", "creeps"):
            del errors[name]
        limit = 16 << 30
    # Larger than the good bag, so each runs before it, on the pool's one worker.
    bags = []
    for size, name in enumerate(errors, start=1):
        bags.append(tmp_path / f"{name}.db3")
        bags[-1].write_bytes(b"\0" * (size << 20))
    bags.insert(2, good)  # rows come in the order given, not the order run
    pool = fleet.LocalPool(1, limit=limit, task=misbehave)
    rows = pool.run(bags, timeout=2)
    assert [row.path for row in rows] == [str(bag) for bag in bags]
    assert {Path(row.path).stem: row.error for row in rows if not row.ok} == errors
    (analysed,) = [row for row in rows if row.ok]
    assert analysed == fleet.MissionRow.from_summary(
        fleet.summarize_bag(str(good)) | {"seconds": analysed.seconds})
    if "creeps" in errors:
        assert pool.peak_anonymous > LIMIT  # seen before it was stopped


def environment(path, **options):
    """A row whose error text tells what the worker saw."""
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmHWM:"))
    return {"path": path, "error": f"{peak} {os.environ.get('MALLOC_TRIM_THRESHOLD_')} "
                                   f"{options['cores']}"}


def test_local_workers_count_none_of_the_callers_memory_and_share_its_cores():
    """A worker forked from the caller (a notebook holding missions) would start with the
    caller's pages as its own resident memory, counted against its limit."""
    held = bytearray(b"\x01") * (600 << 20)
    rows = fleet.LocalPool(2, task=environment).run(["/bags/a", "/bags/b"])
    assert len(rows) == 2 and len(held) == 600 << 20
    for row in rows:
        peak, trim, cores = row.error.split()
        assert trim != "None"  # a worker gives back what a bag's load freed
        assert int(cores) == -(-(os.cpu_count() or 1) // 2)
        if not os.environ.get("VANTOREL_SANITIZED"):  # its shadow memory counts as resident
            assert int(peak) < len(held) / 2, peak


def test_workers_that_cannot_start_stop_the_run(monkeypatch):
    def refused(self, *args):
        raise OSError("Resource temporarily unavailable")

    monkeypatch.setattr(fleet.LocalPool, "_start", refused)
    with pytest.raises(fleet.FleetStopped, match=r"^no worker could be started \(Resource "
                       r"temporarily unavailable\); 2 of 2 bags not analysed$") as stopped:
        fleet.LocalPool(2).run(["/bags/a", "/bags/b"])
    assert stopped.value.report.missions == []


def hang(path, **options):
    Path(path).write_text(f"{os.getpid()} {os.environ.get('MALLOC_TRIM_THRESHOLD_')}")
    time.sleep(60)
    return {"path": path}


INTERRUPTED = textwrap.dedent("""
    import sys
    from multiprocessing import forkserver
    from vantorel import fleet
    from vantorel.fleet.local import _forks_itself
    from test_fleet_local import hang

    if __name__ == "__main__":
        held = bytearray(b"\\1") * (int(sys.argv[2]) << 20)  # a notebook's missions
        pool = fleet.LocalPool(2)
        print(_forks_itself(pool.limit), flush=True)
        try:
            fleet.LocalPool(2, task=hang).run([sys.argv[1] + "/a", sys.argv[1] + "/b"])
        except KeyboardInterrupt:
            print(forkserver._forkserver._forkserver_pid or "")
            sys.exit(130)
""")


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("held_mb, forks_itself", [(0, True), (200, False)])
def test_ctrl_c_stops_every_worker_and_leaves_no_process_behind(tmp_path, held_mb,
                                                                forks_itself):
    """A light caller forks its workers itself; one holding much uses the worker server."""
    script = tmp_path / "run.py"
    script.write_text(INTERRUPTED)
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    # A session of its own: the interrupt goes to the whole group, as a terminal's does.
    run = subprocess.Popen([sys.executable, str(script), str(tmp_path), str(held_mb)],
                           env=environ, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, start_new_session=True)
    try:
        wait_for(lambda: all((tmp_path / name).exists() and (tmp_path / name).read_text()
                             for name in "ab"), 60)
        seen = [(tmp_path / name).read_text().split() for name in "ab"]
        workers = [int(pid) for pid, _ in seen]
        os.killpg(run.pid, signal.SIGINT)
        out, err = run.communicate(timeout=20)
    finally:
        if run.poll() is None:
            run.kill()
    assert run.returncode == 130, err
    assert "Traceback" not in err  # the workers ignore the interrupt; the caller ends them
    chosen, server = (out.splitlines() + [""])[:2]
    sanitized = os.environ.get("VANTOREL_SANITIZED")  # its shadow memory: a heavy caller
    if not sanitized:
        assert chosen == str(forks_itself)
    assert bool(server) == (chosen == "False")
    assert all(trim != "None" for _, trim in seen)  # either way, the workers' environment
    wait_for(lambda: all(gone(pid) for pid in [*workers, *([int(server)] if server else [])]))
