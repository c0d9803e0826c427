"""Loads vantorel._native, the package's private functions, and names what it returns.

The module lives in the same shared object as vantorel._core, so that both share the class
objects; the import system only looks for one module per file, so it is loaded here by name.
This is the one module that reaches it: the rest of the package imports `native` and the
rows below from here, so that the order of a native tuple's fields is written once.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
from types import ModuleType
from typing import TYPE_CHECKING, NamedTuple

from vantorel import _core

if TYPE_CHECKING:
    from vantorel._native import _Recording as NativeRecording

__all__ = ["DiagnosticRow", "FixRow", "LogRow", "NativeRecording", "TopicRow", "TrackRow",
           "native"]

NAME = "vantorel._native"


def _load() -> ModuleType:
    loaded = sys.modules.get(NAME)
    if loaded is not None:
        return loaded
    path = _core.__file__
    loader = importlib.machinery.ExtensionFileLoader(NAME, path)
    spec = importlib.util.spec_from_file_location(NAME, path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[NAME] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[NAME]
        raise
    package = sys.modules["vantorel"]
    package._native = module  # type: ignore[attr-defined]
    return module


if TYPE_CHECKING:
    from vantorel import _native as native  # the stub, so that every call is checked
else:
    native = _load()


class TopicRow(NamedTuple):
    name: str
    type: str
    robot: str
    became: str
    decoded: bool
    messages: int  # not `count`, which tuples have as a method
    bytes: int
    undecodable: int
    first_ns: int | None
    last_ns: int | None
    serialization_format: str
    offered_qos_profiles: str  # YAML, as the recorder wrote it; "" where the bag keeps none


class FixRow(NamedTuple):
    time_ns: int
    topic: int  # position in the recording's topics
    latitude: float
    longitude: float
    altitude: float
    status: int


class LogRow(NamedTuple):
    time_ns: int
    level: int
    node: str
    message: str


class DiagnosticRow(NamedTuple):
    time_ns: int
    level: int
    name: str
    message: str
    hardware_id: str


class TrackRow(NamedTuple):
    robot: str
    time_ns: int
    x: float
    y: float
