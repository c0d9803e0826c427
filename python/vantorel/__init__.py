"""Vantorel: time-travel debugger for robot recordings."""

from vantorel import _core, _private  # noqa: F401  (_private loads vantorel._native)
from vantorel._core import *  # noqa: F403  (the classes, in the module's own order)
from vantorel._version import __version__
from vantorel.incidents import Incident
from vantorel.recording import BagError, Recording, open  # noqa: A004
from vantorel.rules import Rules, RulesError

__all__ = [*_core.__all__, "open", "Recording", "Incident", "BagError", "Rules", "RulesError",
           "__version__"]
