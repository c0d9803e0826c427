"""Memory stays flat: every method called 100,000 times, on success and on each error path, and
everything a mission hands out is freed with the last reference to it.

The interpreter's allocated blocks count every Python object the extension makes; the resident
set size counts the C++ heap behind them. Both are measured after a warm-up, so that caches and
free lists that fill once are not counted.
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import textwrap

import pytest

from bagfactory import sensor_bag
from every_method import ERROR_CALLS, SUCCESS_CALLS, child_environment, make_subjects

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("VANTOREL_SANITIZED")),
    reason="the sanitizer's quarantine and PYTHONMALLOC=malloc hide what these measure")

CALLS = 100_000
WARM_UP = 2_000
# A leak of one object per call shows as 100,000 blocks, of 10 bytes per call as about 1 MiB;
# the slack absorbs caches of the interpreter that grow now and then (logging, interning).
BLOCK_SLACK = 1000
RSS_SLACK = 1 << 20


def rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def footprint() -> tuple[int, int]:
    gc.collect()
    return sys.getallocatedblocks(), rss()


def repeat(call, expected: type[BaseException] | None, times: int) -> None:
    if expected is None:
        for _ in range(times):
            call()
        return
    for _ in range(times):
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError(f"no {expected.__name__}")


@pytest.fixture(scope="module")
def subjects(tmp_path_factory):
    return make_subjects(tmp_path_factory.mktemp("leaks"))


def assert_flat(call, expected=None):
    repeat(call, expected, WARM_UP)
    blocks, resident = footprint()
    repeat(call, expected, CALLS)
    blocks_after, resident_after = footprint()
    assert blocks_after - blocks <= BLOCK_SLACK, f"{blocks_after - blocks} blocks kept"
    assert resident_after - resident <= RSS_SLACK, f"{resident_after - resident} bytes kept"


@pytest.mark.parametrize("call", [call for _, call in SUCCESS_CALLS],
                         ids=[name for name, _ in SUCCESS_CALLS])
def test_success_path_keeps_nothing(subjects, call):
    assert_flat(lambda: call(subjects))


@pytest.mark.parametrize("call, expected", [(call, error) for _, call, error in ERROR_CALLS],
                         ids=[name for name, _, _ in ERROR_CALLS])
def test_error_path_keeps_nothing(subjects, call, expected):
    assert_flat(lambda: call(subjects), expected)


# In a fresh interpreter, so that memory freed by earlier tests does not absorb the mission's.
FREED_WITH_LAST_REFERENCE = textwrap.dedent(
    """
    import gc, json, os, sys
    import vantorel._core as core

    def footprint():
        gc.collect()
        with open("/proc/self/statm") as statm:
            resident = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        return sys.getallocatedblocks(), resident

    core.Mission.from_ros_bag(sys.argv[1])  # SQLite and the allocator warmed once
    before = footprint()
    mission = core.Mission.from_ros_bag(sys.argv[1])
    held = [mission.get_all_events()[:1000], mission.get_sensor_frames("odometry"),
            mission.detect_failures(), mission.analyze_failure(0.5), mission.to_json()[:10]]
    loaded = footprint()
    del mission
    gc.collect()
    # What it handed out lives on without it.
    alive = held[0][0].get_event_type() == "imu_data" and bool(held[3].get_hypotheses())
    del held
    after = footprint()
    print(json.dumps({"before": before, "loaded": loaded, "after": after, "alive": alive}))
    """
)


def test_a_mission_and_all_it_handed_out_are_freed_with_the_last_reference(tmp_path):
    """Half a million events: the mission's memory is far above the noise, and comes back."""
    bag = sensor_bag(tmp_path / "big.db3",
                     {"imu": range(500_000), "odometry": range(0, 10**9, 10**7)})
    # A fixed mmap threshold: glibc's moving one (raised by every large block freed) would keep
    # the freed heap from the system whatever the extension does.
    result = subprocess.run([sys.executable, "-c", FREED_WITH_LAST_REFERENCE, str(bag)],
                            capture_output=True, text=True, timeout=300,
                            env=dict(child_environment(), MALLOC_MMAP_THRESHOLD_="131072"))
    assert result.returncode == 0, result.stderr
    measured = json.loads(result.stdout)
    (blocks, resident), (loaded_blocks, loaded_resident) = measured["before"], measured["loaded"]
    blocks_after, resident_after = measured["after"]
    assert measured["alive"]
    assert loaded_resident - resident > 8 << 20, "the mission should hold its events"
    assert loaded_blocks - blocks > 1000
    assert blocks_after - blocks <= BLOCK_SLACK
    assert resident_after - resident <= 4 * RSS_SLACK
