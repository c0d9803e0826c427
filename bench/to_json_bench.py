"""Mission.to_json() on a 1M-event bag mission against orjson.dumps of the same document.

The baseline document is built with json.loads from our own output, so both writers serialise
the same values; the benchmark checks that both texts parse to the same value. Peak memory is
measured in a child process as the growth of the resident set while to_json() runs (the peak
counter is reset just before), relative to the size of the document.

Figures are ratios to the baselines of the same run:
  speed   time of to_json() / time of orjson.dumps()          (target <= 1.0)
  memory  peak resident growth during to_json() / document size  (target < 2.5)

Run: PYTHONPATH=python python bench/to_json_bench.py [events]
"""

from __future__ import annotations

import gc
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import orjson

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from bagfactory import NS, sensor_bag  # noqa: E402

import vantorel._core as core  # noqa: E402

NOON = 1709294400 * NS
SENSORS = ("lidar", "camera", "imu", "odometry", "pose")
ROUNDS = 5

MEMORY_PROBE = """
import gc, sys
import vantorel._core as core

def status(field):
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024

mission = core.Mission.from_ros_bag(sys.argv[1])
gc.collect()
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # reset the peak resident set to the current one
text = mission.to_json()
print(status("VmHWM") - before, len(text))
"""


def make_bag(directory: Path, events: int) -> Path:
    per_sensor = events // len(SENSORS)
    streams = {}
    for offset, sensor in enumerate(SENSORS):
        # Irregular nanoseconds, as recorded bags have; the streams interleave in time.
        streams[sensor] = [NOON + i * 10_000_037 + offset * 1_999 for i in range(per_sensor)]
    return sensor_bag(directory / "bench.db3", streams)


def best_time(function, rounds=ROUNDS):
    best = float("inf")
    result = None
    for _ in range(rounds):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def main() -> None:
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory() as directory:
        bag = make_bag(Path(directory), events)
        mission = core.Mission.from_ros_bag(str(bag))

        ours_seconds, text = best_time(mission.to_json)
        document = json.loads(text)
        orjson_seconds, baseline = best_time(lambda: orjson.dumps(document))
        same = json.loads(baseline) == json.loads(text)
        del document, baseline

        probe = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(bag)], check=True,
                               capture_output=True, text=True)
        peak_growth, size = map(int, probe.stdout.split())

    print(f"events                 {mission.event_count()}")
    print(f"document               {len(text) / 1e6:.1f} MB")
    print(f"to_json()              {ours_seconds * 1e3:.1f} ms (best of {ROUNDS})")
    print(f"orjson.dumps()         {orjson_seconds * 1e3:.1f} ms (best of {ROUNDS})")
    print(f"same parsed value      {same}")
    print(f"speed ratio            {ours_seconds / orjson_seconds:.2f}  (ours / orjson, "
          "target <= 1.0)")
    print(f"memory ratio           {peak_growth / size:.2f}  (peak growth / document, "
          "target < 2.5)")
    if not same:
        sys.exit("the two texts parse to different values")


if __name__ == "__main__":
    main()
