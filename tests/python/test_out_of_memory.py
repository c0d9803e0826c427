"""Running out of memory raises MemoryError instead of ending the interpreter, and no chunk or
message a bag states makes a load hold more than it may use."""

import json
import subprocess
import sys
import textwrap

import pytest

from bagfactory import mcap_chunk, mcap_record, sensor_bag, write_mcap_records, zstd_zeros
from every_method import child_environment

SCRIPT = textwrap.dedent(
    """
    import resource, sys
    import vantorel._core as core

    def vm_size():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    path = sys.argv[1]
    core.Mission.from_ros_bag(path)  # warm up: SQLite and the module are mapped now
    limit = vm_size() + 24 * 1024 * 1024
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        core.Mission.from_ros_bag(path)
    except MemoryError:
        print("MemoryError")
    else:
        print("loaded")
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    print(core.Mission.from_ros_bag(path).event_count())
    """
)


def test_load_beyond_the_memory_limit_raises_memory_error(tmp_path):
    events = 1_500_000  # 48 MB of events: twice the room the limit leaves
    bag = sensor_bag(tmp_path / "big.db3", {"imu": range(events)})
    result = subprocess.run([sys.executable, "-c", SCRIPT, str(bag)], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", str(events)]


# ---- Decompression holds no more than a load may use -------------------------------------------

LOAD_WITH_PEAK = textwrap.dedent(
    """
    import json, sys, time
    import vantorel
    started = time.monotonic()
    try:
        recording = vantorel.open(sys.argv[1], max_memory=int(sys.argv[2]) or None)
        outcome = {"topics": [[t.name, t.count, t.undecodable] for t in recording.topics]}
    except vantorel.BagError as error:
        outcome = {"error": str(error)}
    outcome["seconds"] = time.monotonic() - started
    # VmHWM is this program's own peak; ru_maxrss also counts the parent's pages that the
    # forked child shared until exec, so it grows with whatever the test process holds.
    with open("/proc/self/status") as status:
        kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    outcome["peak"] = kib * 1024
    print(json.dumps(outcome))
    """
)


def load_with_peak(path, max_memory=0):
    result = subprocess.run([sys.executable, "-c", LOAD_WITH_PEAK, str(path), str(max_memory)],
                            capture_output=True, text=True, timeout=300,
                            env=child_environment())
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def zstandard():
    return pytest.importorskip("zstandard")


def test_a_chunk_stating_more_than_the_budget_is_refused_before_it_is_inflated(tmp_path):
    # 6 GiB of zeros in 197 kB: refused at once, never inflated.
    size = 6 << 30
    path = write_mcap_records(tmp_path / "bomb.mcap", [mcap_chunk(size, zstd_zeros(size))],
                              indexed=True)
    outcome = load_with_peak(path, max_memory=1 << 30)
    assert outcome["error"].startswith("the chunk at byte 66 of ")
    assert "inflates to 6.4 GB, more than the 537 MB a load may decompress at once" \
        in outcome["error"]
    assert outcome["peak"] < 1 << 30
    assert outcome["seconds"] < 10


def test_chunks_within_the_budget_are_read_and_hold_no_more_than_it(tmp_path, zstandard):
    # Six chunks of 96 MiB of empty records, each followed by 64 kB of an unknown record so
    # that the file is read in parts: with 256 MiB for chunks, at most two readers hold one
    # each at a time (unbounded, five readers take over 600 MB).
    records = bytes(9 * ((96 << 20) // 9))
    chunk = mcap_chunk(len(records), zstandard.ZstdCompressor(level=1).compress(records))
    padding = mcap_record(0x80, bytes(64 << 10))
    path = write_mcap_records(tmp_path / "chunks.mcap", [chunk, padding] * 6, indexed=True)
    outcome = load_with_peak(path, max_memory=512 << 20)
    assert outcome["topics"] == [["/data", 0, 0]]
    assert outcome["peak"] < 450 << 20


def test_a_message_inflating_beyond_its_share_is_undecodable_and_says_why(tmp_path):
    from scripted import Scenario

    # 2 M rays: 8 MB a scan; with 64 MiB a message may take 2 MB.
    bag = Scenario().laser("/scan", 10, 0, 0.3, rays=2_000_000).write(
        tmp_path / "scans", compression="message")
    outcome = load_with_peak(bag, max_memory=64 << 20)
    assert outcome["topics"] == [["/scan", 3, 3]]
    assert load_with_peak(bag)["topics"] == [["/scan", 3, 0]]


def test_the_command_under_a_memory_limit_says_so_in_one_line(tmp_path):
    size = 6 << 30
    path = write_mcap_records(tmp_path / "bomb.mcap", [mcap_chunk(size, zstd_zeros(size))],
                              indexed=False)
    limited = ("import resource, runpy, sys; resource.setrlimit(resource.RLIMIT_AS, (2 << 30, "
               "2 << 30)); sys.argv = ['vantorel', 'info', sys.argv[1]]; "
               "runpy.run_module('vantorel', run_name='__main__')")
    result = subprocess.run([sys.executable, "-c", limited, str(path)], capture_output=True,
                            text=True, timeout=300, env=child_environment())
    assert result.returncode == 1
    assert "Traceback" not in result.stderr and "MemoryError" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and "a load may decompress at once" in lines[0], result.stderr
