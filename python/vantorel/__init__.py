"""Vantorel: time-travel debugger for robot recordings."""

from vantorel import _core, _private  # noqa: F401  (_private loads vantorel._native)
from vantorel._core import *  # noqa: F403  (the classes, in the module's own order)
from vantorel._version import __version__

__all__ = [*_core.__all__, "__version__"]
