"""Loads vantorel._native, the package's private functions.

The module lives in the same shared object as vantorel._core, so that both share the class
objects; the import system only looks for one module per file, so it is loaded here by name.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
from types import ModuleType

from vantorel import _core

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


native = _load()
