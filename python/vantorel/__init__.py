"""Vantorel: time-travel debugger for robot recordings."""

from vantorel import _core, _private
from vantorel._core import *  # noqa: F403  (the classes, in the module's own order)
from vantorel._version import __version__
from vantorel.incidents import Incident
from vantorel.recording import BagError, Recording, open  # noqa: A004

__all__ = [*_core.__all__, "open", "Recording", "Incident", "BagError", "__version__"]

del _private
