"""Imports of the optional extras, with an install hint when one is missing."""

from __future__ import annotations

import importlib
import importlib.util
from types import ModuleType


class MissingExtra(ImportError):
    """An optional dependency of one feature is not installed."""


def require(module: str, extra: str, feature: str) -> ModuleType:
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise MissingExtra(
            f"{feature} needs {module.split('.')[0]}, which is not installed;"
            f" install it with: pip install 'vantorel[{extra}]'"
        ) from error


def require_installed(module: str, extra: str, feature: str) -> None:
    """As require, without importing the module: for a feature that may not need it."""
    try:
        found = importlib.util.find_spec(module.split(".")[0]) is not None
    except ValueError:  # present in sys.modules as None: blocked
        found = False
    if not found:
        require(module, extra, feature)
