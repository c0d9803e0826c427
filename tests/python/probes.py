"""The C++ probes of a CMake build (VANTOREL_BUILD_DIR), which the storage and parser tests run."""

from __future__ import annotations

import os
from pathlib import Path

import pytest


def built_probe(name: str) -> Path:
    """The probe `name` of the build; without a build named the test is skipped, and a build
    that lacks the probe fails it (run-tests builds every one)."""
    build_dir = os.environ.get("VANTOREL_BUILD_DIR")
    if not build_dir:
        pytest.skip(f"VANTOREL_BUILD_DIR is not set: no build with {name} to run")
    path = Path(build_dir) / name
    assert path.is_file(), f"{path} is missing: build the C++ tests first"
    return path
