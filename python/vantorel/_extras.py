"""Imports of the optional extras, with an install hint when one is missing."""

from __future__ import annotations

import importlib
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
