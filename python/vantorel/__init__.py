"""Vantorel: time-travel debugger for robot recordings."""

from vantorel._core import (
    Action,
    Event,
    Failure,
    FleetStatistics,
    GeoHotspot,
    Hypothesis,
    Mission,
    RootCauseAnalysis,
)

__version__ = "0.1.0"

__all__ = [
    "Mission",
    "Event",
    "Failure",
    "Hypothesis",
    "RootCauseAnalysis",
    "Action",
    "FleetStatistics",
    "GeoHotspot",
    "__version__",
]
