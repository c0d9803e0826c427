"""The stubs match the compiled module, ship with it, and type-check real use."""

import ast
import inspect
import os
import site
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vantorel
import vantorel._core as core

pytest.importorskip("mypy", reason="mypy (a test extra) is not installed")

PACKAGE = Path(vantorel.__file__).parent
STUB = PACKAGE / "_core.pyi"


def mypy_environment():
    """mypy finds an installed package by itself; a source tree has to be named."""
    env = dict(os.environ)
    roots = {Path(p).resolve() for p in site.getsitepackages() + [site.getusersitepackages()]}
    if PACKAGE.parent.resolve() not in roots:
        env["MYPYPATH"] = str(PACKAGE.parent)
    return env


def test_stubs_and_py_typed_sit_beside_the_module():
    assert STUB.is_file()
    assert (PACKAGE / "py.typed").is_file()


def test_stubtest_finds_no_difference_between_stub_and_module(tmp_path):
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vantorel._core", "vantorel._native"],
        capture_output=True, text=True, cwd=tmp_path, env=mypy_environment(), timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def stub_docstrings():
    tree = ast.parse(STUB.read_text())
    yield "_core", ast.get_docstring(tree), core.__doc__
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(core, node.name)
            yield node.name, ast.get_docstring(node), cls.__doc__
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    runtime = inspect.getattr_static(cls, item.name)
                    runtime = getattr(runtime, "__func__", runtime)
                    yield f"{node.name}.{item.name}", ast.get_docstring(item), runtime.__doc__


def test_stub_docstrings_are_the_module_descriptions():
    checked = 0
    for name, stub_doc, runtime_doc in stub_docstrings():
        assert stub_doc == runtime_doc, name
        checked += 1
    methods = sum(len([m for m in vars(getattr(core, c)) if not m.startswith("_")])
                  for c in core.__all__)
    assert checked == 1 + len(core.__all__) + methods


def test_mypy_checks_code_against_the_stubs(tmp_path):
    program = tmp_path / "use.py"
    program.write_text(textwrap.dedent("""
        from vantorel import Mission
        mission = Mission.from_ros_bag("run.db3")
        reveal_type(mission.duration_seconds())
        reveal_type(mission.get_event_counts())
        reveal_type(mission.get_sensor_frames(sensor_type="lidar")[0].get_robot_id())
        reveal_type(mission.get_multi_sensor_frames(("lidar", "imu")))
        reveal_type(mission.detect_failures()[0].get_evidence())
        reveal_type(mission.analyze_failure(1).get_hypotheses())
        reveal_type(mission.recommend_actions(1.5)[0].get_priority())
        mission.get_sensor_frames(5)
        mission.explain_failure("noon")
        mission.get_multi_sensor_frames(["lidar", 1])
    """))
    stdout, _, status = run_mypy(tmp_path, program)
    # Older mypy versions name builtins in full.
    lines = [line.split(": ", 1)[1].replace("builtins.", "") for line in stdout.splitlines()]
    assert lines[:7] == [
        'note: Revealed type is "int | None"',
        'note: Revealed type is "list[tuple[str, int]]"',
        'note: Revealed type is "str | None"',
        'note: Revealed type is "list[vantorel._core.Event]"',
        'note: Revealed type is "dict[str, str]"',
        'note: Revealed type is "list[vantorel._core.Hypothesis]"',
        'note: Revealed type is "str"',
    ]
    errors = lines[7:]
    assert len(errors) == 3 and all(line.startswith("error: ") for line in errors), errors
    assert status == 1


def run_mypy(tmp_path, *targets, extra=()):
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "c"),
         "--no-error-summary", "--hide-error-context", "--python-version", "3.11", *extra,
         *map(str, targets)],
        capture_output=True, text=True, cwd=tmp_path, env=mypy_environment(), timeout=300,
    )
    return result.stdout, result.stderr, result.returncode


def test_the_package_itself_passes_strict_checking(tmp_path):
    stdout, stderr, status = run_mypy(
        tmp_path, extra=["--strict", "--ignore-missing-imports", "-p", "vantorel"])
    assert status == 0, stdout + stderr
