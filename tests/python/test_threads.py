"""Eight threads call every method of one shared Mission and of its result objects at once, on
success and error paths: nothing crashes and every answer equals the single-threaded one."""

from __future__ import annotations

import random
import sys
import threading
import time

import pytest

from every_method import ERROR_CALLS, SUCCESS_CALLS, make_subjects, plain

THREADS = 8
SECONDS = 2.0


def outcome(call, subjects):
    try:
        return "value", plain(call(subjects))
    except Exception as error:  # noqa: BLE001 - the kind and text are what is compared
        return type(error).__name__, str(error)


@pytest.fixture
def fast_switching():
    # Switch threads as often as the interpreter allows, so that calls interleave closely.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_shared_objects_answer_alike_from_eight_threads(tmp_path, fast_switching):
    subjects = make_subjects(tmp_path)
    calls = [(name, call) for name, call in SUCCESS_CALLS] + [
        (name, call) for name, call, _ in ERROR_CALLS]
    expected = {name: outcome(call, subjects) for name, call in calls}
    for name, _, error in ERROR_CALLS:
        assert expected[name][0] == error.__name__, name

    start = threading.Barrier(THREADS)
    mismatches: list[str] = []
    rounds = [0] * THREADS

    def worker(index: int) -> None:
        order = list(calls)
        random.Random(index).shuffle(order)
        start.wait()
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            for name, call in order:
                got = outcome(call, subjects)
                if got != expected[name]:
                    mismatches.append(f"{name}: {got!r} != {expected[name]!r}")
            rounds[index] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    assert not mismatches, mismatches[:5]
    assert all(count > 0 for count in rounds), rounds
