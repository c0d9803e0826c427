"""A load lets other threads run, ends with the exception that Python raised during it (Ctrl-C,
a failing log handler) soon after it was raised, and daemon threads that are loading when the
interpreter exits end quietly."""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vantorel._core as core
from bagfactory import NS, mcap_chunk, write_bag, write_mcap_records
from every_method import child_environment

READER_LOGGER = "vantorel::adapters::ros2"


@pytest.fixture(scope="module")
def many_topics(tmp_path_factory):
    """Forty topics, so that a load logs a record per topic at DEBUG."""
    path = tmp_path_factory.mktemp("bags") / "many_topics.db3"
    topics = [(i, f"/imu_{i}/data", "sensor_msgs/msg/Imu") for i in range(1, 41)]
    messages = [(i, t * NS // 100, b"\0\1\0\0") for i in range(1, 41) for t in range(100)]
    return write_bag(path, topics, messages)


class Raising(logging.Handler):
    def __init__(self, action):
        super().__init__(logging.DEBUG)
        self.action = action
        self.calls = 0

    def emit(self, record):
        self.calls += 1
        self.action()


@pytest.fixture
def reader_logger():
    logger = logging.getLogger(READER_LOGGER)
    level = logger.level
    logger.setLevel(logging.DEBUG)
    handlers = list(logger.handlers)
    yield logger
    logger.handlers[:] = handlers
    logger.setLevel(level)


def ctrl_c():
    os.kill(os.getpid(), signal.SIGINT)  # the handler raises KeyboardInterrupt right here


def broken():
    raise RuntimeError("log handler failed")


@pytest.mark.parametrize("action, expected", [(ctrl_c, KeyboardInterrupt), (broken, RuntimeError)])
def test_an_exception_raised_while_logging_ends_the_load(many_topics, reader_logger, action,
                                                         expected):
    handler = Raising(action)
    reader_logger.addHandler(handler)
    with pytest.raises(expected):
        core.Mission.from_ros_bag(str(many_topics))
    assert handler.calls == 1  # nothing more was logged once the first one failed
    reader_logger.removeHandler(handler)
    assert core.Mission.from_ros_bag(str(many_topics)).event_count() == 4000


@pytest.mark.skipif(
    bool(os.environ.get("VANTOREL_SANITIZED")),
    reason="the sanitizers cannot follow a thread that the interpreter unwinds at exit (their "
           "runtime reports its own CHECK failure and a null exception reference)")
def test_daemon_threads_loading_at_exit_end_without_abort(many_topics):
    # Finalisation ends daemon threads that ask for the interpreter lock by unwinding their
    # stacks; a handler writing to a file gives up the lock inside the load.
    script = textwrap.dedent(f"""
        import logging, os, sys, threading, time
        logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, "w"))
        import vantorel._core as core

        def load_forever():
            while True:
                core.Mission.from_ros_bag({str(many_topics)!r})

        for _ in range(4):
            threading.Thread(target=load_forever, daemon=True).start()
        time.sleep(0.3)
    """)
    for run in range(20):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                timeout=60)
        assert (result.returncode, result.stderr) == (0, ""), f"run {run}: {result.stderr}"


def test_other_threads_run_while_a_load_waits(tmp_path, many_topics):
    # A writer's exclusive lock makes the reader wait. The writer, in this thread, can only let
    # go if the waiting load does not hold the interpreter lock; otherwise the load gives up
    # after its busy timeout with "database is locked".
    bag = tmp_path / "locked.db3"
    bag.write_bytes(many_topics.read_bytes())
    outcome = {}

    def load():
        try:
            outcome["events"] = core.Mission.from_ros_bag(str(bag)).event_count()
        except Exception as error:  # noqa: BLE001 - reported below
            outcome["error"] = error

    with contextlib.closing(sqlite3.connect(bag, isolation_level=None)) as writer:
        writer.execute("BEGIN EXCLUSIVE")
        loader = threading.Thread(target=load)
        loader.start()
        time.sleep(0.3)  # the load is waiting for the lock by now
        writer.execute("ROLLBACK")
        loader.join(30)
    assert outcome == {"events": 4000}


def zero_chunks_mcap(path, indexed):
    """Chunks of zeros, which read as empty records: long to inflate and walk, no message."""
    zstandard = pytest.importorskip("zstandard")
    records = bytes(9 * (1 << 21))  # whole empty records
    chunk = mcap_chunk(len(records), zstandard.ZstdCompressor(level=1).compress(records))
    return write_mcap_records(path, [chunk] * 2000, indexed=indexed)


CTRL_C_LOAD = textwrap.dedent("""
    import sys, time
    import vantorel
    print("loading", flush=True)
    try:
        vantorel.open(sys.argv[1])
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")


@pytest.mark.parametrize("indexed", [False, True], ids=["scanned for declarations", "indexed"])
def test_ctrl_c_ends_a_long_mcap_load_at_once(tmp_path, indexed):
    path = zero_chunks_mcap(tmp_path / "zeros.mcap", indexed)
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_LOAD, str(path)],
                             stdout=subprocess.PIPE, text=True, env=child_environment())
    try:
        assert child.stdout.readline() == "loading\n"
        time.sleep(1.0)
        assert child.poll() is None, "the load ended before it was interrupted"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    word, at = out.split()
    assert word == "interrupted"
    # Asked every few thousand records and after each chunk, the load ends within a chunk's
    # inflating; a loaded machine may delay the child a little.
    assert float(at) - sent < 0.25
