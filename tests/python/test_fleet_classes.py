"""FleetStatistics and GeoHotspot: published classes that _core itself never makes.

Instances come from the package's private module, which shares the classes with _core.
"""

import ctypes

import pytest

import vantorel._core as core
from vantorel import _native

FLEET_METHODS = [
    ("get_mission_count", "Get number of missions analyzed"),
    ("get_total_failures", "Get total failures across all missions"),
    ("get_failure_rate", "Get failure rate (failures per mission)"),
    ("get_most_common_failure", "Get most common failure type"),
]
HOTSPOT_METHODS = [
    ("get_zone_id", "Get zone identifier"),
    ("get_center_x", "Get center X coordinate (meters)"),
    ("get_center_y", "Get center Y coordinate (meters)"),
    ("get_radius", "Get hotspot radius (meters)"),
    ("get_failure_count", "Get failure count in this zone"),
    ("get_dominant_failure_type", "Get dominant failure type in zone"),
]

fleet_statistics = _native.fleet_statistics
geo_hotspot = _native.geo_hotspot


@pytest.mark.parametrize("cls, doc, methods", [
    (core.FleetStatistics, "Python wrapper for fleet-wide statistics", FLEET_METHODS),
    (core.GeoHotspot, "Python wrapper for geospatial hotspot", HOTSPOT_METHODS),
])
def test_published_shape(cls, doc, methods):
    assert cls.__doc__ == doc
    listed = [name for name, value in vars(cls).items()
              if not name.startswith("__") and callable(value)]
    assert listed == [name for name, _ in methods]
    for name, description in methods:
        assert getattr(cls, name).__doc__ == description
        assert getattr(cls, name).__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_the_shared_object_exports_nothing_but_the_two_modules():
    extension = ctypes.PyDLL(core.__file__)
    for name in ("vantorel_test_new_fleet_statistics", "vantorel_test_new_geo_hotspot"):
        with pytest.raises(AttributeError):
            getattr(extension, name)
    assert extension.PyInit__core and extension.PyInit__native


def test_fleet_statistics_values_and_repr():
    stats = fleet_statistics("near_collision", 4, 10, 2.5)
    assert type(stats) is core.FleetStatistics
    assert stats.get_mission_count() == 4
    assert stats.get_total_failures() == 10
    assert stats.get_failure_rate() == 2.5
    assert stats.get_most_common_failure() == "near_collision"
    assert repr(stats) == "FleetStatistics(missions=4, failures=10, rate=2.50)"
    with pytest.raises(TypeError):
        stats.get_mission_count(1)


@pytest.mark.parametrize("rate, shown", [
    (0.125, "0.12"),   # an exact tie goes to even
    (0.375, "0.38"),
    (0.1, "0.10"),
    (0.015, "0.01"),   # the 32-bit value is just below 0.015
    (0.0, "0.00"),
    (1234.5, "1234.50"),
])
def test_fleet_rate_in_repr_rounds_the_32_bit_value(rate, shown):
    stats = fleet_statistics("oscillation", 0, 0, rate)
    assert repr(stats) == f"FleetStatistics(missions=0, failures=0, rate={shown})"


def test_fleet_rate_is_widened_exactly_from_32_bits():
    assert fleet_statistics("x", 1, 1, 0.1).get_failure_rate() == 0.10000000149011612


def test_fleet_counts_keep_the_full_pointer_width():
    big = 2**64 - 1
    stats = fleet_statistics("x", big, big - 1, 1.0)
    assert (stats.get_mission_count(), stats.get_total_failures()) == (big, big - 1)
    assert repr(stats) == f"FleetStatistics(missions={big}, failures={big - 1}, rate=1.00)"


def test_geo_hotspot_values_and_repr():
    hotspot = geo_hotspot("z1", "near_collision", 12.5, -3.25, 4.0, 7)
    assert type(hotspot) is core.GeoHotspot
    assert hotspot.get_zone_id() == "z1"
    assert hotspot.get_center_x() == 12.5
    assert hotspot.get_center_y() == -3.25
    assert hotspot.get_radius() == 4.0
    assert hotspot.get_failure_count() == 7
    assert hotspot.get_dominant_failure_type() == "near_collision"
    assert repr(hotspot) == "GeoHotspot(zone='z1', failures=7, dominant='near_collision')"


def test_geo_hotspot_repr_inserts_texts_as_they_are():
    hotspot = geo_hotspot("dock 'A' ✓", "sensor_dropout", 0.0, 0.0, 1.0, 0)
    assert repr(hotspot) == "GeoHotspot(zone='dock 'A' ✓', failures=0, dominant='sensor_dropout')"
    assert hotspot.get_zone_id() == "dock 'A' ✓"


def test_instances_are_read_only_and_independent():
    first = geo_hotspot("z1", "oscillation", 1.0, 2.0, 3.0, 1)
    second = geo_hotspot("z2", "oscillation", 1.0, 2.0, 3.0, 2)
    with pytest.raises(AttributeError):
        first.zone_id = "other"
    with pytest.raises(AttributeError):
        first.__dict__
    assert (first.get_zone_id(), second.get_zone_id()) == ("z1", "z2")
    assert first.get_zone_id() is not first.get_zone_id()
