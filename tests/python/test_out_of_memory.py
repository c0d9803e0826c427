"""Running out of memory raises MemoryError instead of ending the interpreter."""

import subprocess
import sys
import textwrap

from bagfactory import sensor_bag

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
