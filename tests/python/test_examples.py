"""Every example in the README and in the stubs' docstrings runs, and does what it says.

README.md's ```python blocks run in order in one namespace, in a temporary folder. A stub
example runs with `mission` bound to a loaded Mission.
"""

from __future__ import annotations

import ast
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vantorel
import vantorel._core as core
from bagfactory import NS, sensor_bag

README = Path(__file__).resolve().parents[2] / "README.md"
STUB = Path(vantorel.__file__).parent / "_core.pyi"


def readme_blocks() -> list[tuple[int, str]]:
    """(line number, code) of each ```python block."""
    text = README.read_text(encoding="utf-8")
    return [(text.count("\n", 0, match.start(1)) + 1, match.group(1))
            for match in re.finditer(r"^```python\n(.*?)^```$", text, re.S | re.M)]


def stub_examples() -> list[tuple[str, str]]:
    """(qualified name, code) of each docstring's "Example:" section in the stubs."""
    examples = []
    for node in ast.walk(ast.parse(STUB.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                doc = ast.get_docstring(item) if isinstance(item, ast.FunctionDef) else None
                if doc and "\nExample:\n" in doc:
                    code = textwrap.dedent(doc.split("\nExample:\n", 1)[1])
                    examples.append((f"{node.name}.{item.name}", code))
    return examples


def test_the_readme_examples_run_in_order(tmp_path, monkeypatch, capsys):
    blocks = readme_blocks()
    assert blocks, f"no python blocks in {README}"
    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {"__name__": "__main__"}
    for line, code in blocks:
        try:
            exec(compile(code, f"{README}:{line}", "exec"), namespace)  # noqa: S102
        except Exception as error:
            pytest.fail(f"README.md block at line {line} raised {error!r}")
    # The slices hold what they show on the sample bag, rather than a stretch it does not have.
    out = capsys.readouterr().out
    assert "nav_msgs/msg/Odometry 0.2" in out
    assert "Slice(topics=('/scan', '/odom')" in out and "kind='topic_stopped'" in out


def test_the_readme_fleet_example_runs_as_a_script(tmp_path):
    # As a user saves it: a local cluster's workers import the script, which the __main__
    # guard keeps from running again in each of them.
    pytest.importorskip("dask.distributed")
    pytest.importorskip("pyarrow")
    from vantorel.sample import write_sample_bag

    (code,) = [code for _, code in readme_blocks() if "fleet.analyze(" in code]
    write_sample_bag(tmp_path)
    script = tmp_path / "fleet_day.py"
    script.write_text(code, encoding="utf-8")
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stderr == ""
    assert "FleetStatistics(missions=1, failures=2" in result.stdout
    assert list((tmp_path / "incidents").glob("day=*/*.parquet"))


@pytest.fixture(scope="module")
def mission(tmp_path_factory):
    # The LiDAR falls silent for good after 2 s while odometry and IMU go on; odometry reports
    # last, so the first failure (the dropout) lies on an odometry update, whose causes (IMU
    # readings) can be traced.
    path = tmp_path_factory.mktemp("examples") / "run.db3"
    return core.Mission.from_ros_bag(str(sensor_bag(path, {
        "lidar": range(0, 2 * NS, NS // 10),
        "imu": range(0, 5 * NS, NS // 100),
        "odometry": range(0, 5 * NS + 1, NS // 20)})))


@pytest.mark.parametrize("name, code", stub_examples(), ids=[name for name, _ in stub_examples()])
def test_each_stub_example_runs(mission, name, code, capsys):
    exec(compile(code, f"{STUB} ({name})", "exec"), {"mission": mission})  # noqa: S102
    assert capsys.readouterr().out.strip(), f"{name}'s example printed nothing"


def test_every_stub_example_was_found():
    assert [name for name, _ in stub_examples()] == [
        "Mission.analyze_failure", "Mission.explain_failure", "Mission.recommend_actions"]
