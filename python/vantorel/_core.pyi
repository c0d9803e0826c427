"""Vantorel: Time-travel debugger for robot fleets

Load and replay missions from ROS 2 bag files with sensor filtering."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, final

__all__ = [
    "Mission",
    "Event",
    "Failure",
    "Hypothesis",
    "RootCauseAnalysis",
    "Action",
    "FleetStatistics",
    "GeoHotspot",
]

_Seconds = SupportsFloat | SupportsIndex

@final
class Mission:
    """Python wrapper for a Mission"""

    @staticmethod
    def from_ros_bag(path: str) -> Mission:
        """Load a mission from a ROS 2 bag file"""
    def mission_id(self) -> str:
        """Get the mission ID"""
    def name(self) -> str:
        """Get the mission name"""
    def event_count(self) -> int:
        """Get total event count"""
    def duration_seconds(self) -> int | None:
        """Get mission duration in seconds"""
    def get_available_sensors(self) -> list[str]:
        """Get all available sensor types"""
    def get_sensor_frames(self, sensor_type: str) -> list[Event]:
        """Get sensor frames of a specific type

        Args:
            sensor_type (str): Type of sensor ("lidar", "camera", "imu", "odometry", "costmap")

        Returns:
            List of Event objects for that sensor type"""
    def get_multi_sensor_frames(self, sensor_types: Sequence[str]) -> list[Event]:
        """Get multiple sensor types at once"""
    def get_events_at_timestamp(self, timestamp_iso8601: str) -> list[Event]:
        """Get all events at a specific timestamp"""
    def get_event_counts(self) -> list[tuple[str, int]]:
        """Get event counts by type"""
    def get_all_events(self) -> list[Event]:
        """Get all events"""
    def to_json(self) -> str:
        """Export mission to JSON"""
    def detect_failures(self) -> list[Failure]:
        """Detect all failures and anomalies in the mission

        Returns a list of failures detected across 8 categories:
        - near_collision: LiDAR obstacle too close
        - localization_loss: Odometry covariance spike
        - navigation_deadlock: Oscillating path with no progress
        - perception_failure: Low detection confidence
        - communication_loss: Message dropout
        - sensor_dropout: Sensor stopped reporting
        - oscillation: Back-and-forth movement pattern
        - costmap_anomaly: Sudden changes in obstacle map"""
    def analyze_failure(self, timestamp: _Seconds) -> RootCauseAnalysis:
        """Analyze root causes for a specific failure timestamp

        Args:
            timestamp (float): Unix timestamp in seconds

        Returns:
            RootCauseAnalysis with primary hypothesis and ranked alternatives

        Example:
            failures = mission.detect_failures()
            first_failure = failures[0]
            analysis = mission.analyze_failure(first_failure.get_timestamp())
            print(analysis.get_primary_hypothesis())"""
    def explain_failure(self, timestamp: _Seconds) -> str:
        """Get a human-readable explanation of a failure

        Args:
            timestamp (float): Unix timestamp in seconds

        Returns:
            str: Natural language explanation of what happened and why

        Example:
            failures = mission.detect_failures()
            explanation = mission.explain_failure(failures[0].get_timestamp())
            print(explanation)"""
    def recommend_actions(self, timestamp: _Seconds) -> list[Action]:
        """Get recommended actions to mitigate or prevent a failure

        Args:
            timestamp (float): Unix timestamp in seconds

        Returns:
            List[Action]: Prioritized actions (P0 highest priority)

        Example:
            failures = mission.detect_failures()
            actions = mission.recommend_actions(failures[0].get_timestamp())
            for action in actions:
                print(f"{action.get_priority()}: {action.get_description()}")"""
    def export_geojson(self) -> str:
        """Export failures as GeoJSON

        Returns JSON string with all failures as Point features"""
    def export_kml(self) -> str:
        """Export as KML format for Google Earth

        Returns KML string"""
    def export_geotiff_metadata(self) -> str:
        """Get GeoTIFF metadata for coverage analysis

        Returns metadata string describing raster format"""
    def export_geopackage_metadata(self) -> str:
        """Get GeoPackage metadata

        Returns metadata string describing GeoPackage format"""

@final
class Event:
    """Python wrapper for an Event"""

    def get_event_type(self) -> str:
        """Get event type (e.g., "lidar_scan", "camera_frame", "imu_data")"""
    def get_timestamp(self) -> str:
        """Get timestamp in ISO 8601 format"""
    def get_robot_id(self) -> str | None:
        """Get robot ID (if applicable)"""
    def get_sensor_type(self) -> str | None:
        """Get sensor type (if applicable)"""

@final
class Failure:
    """Python wrapper for a detected failure/anomaly"""

    def get_id(self) -> str:
        """Get failure ID"""
    def get_failure_type(self) -> str:
        """Get failure type (e.g., "near_collision", "localization_loss")"""
    def get_timestamp(self) -> float:
        """Get timestamp when failure was detected"""
    def get_confidence(self) -> float:
        """Get confidence score (0.0-1.0)"""
    def get_severity(self) -> str:
        """Get severity level (critical, high, medium, low)"""
    def get_description(self) -> str:
        """Get human-readable description"""
    def get_affected_systems(self) -> list[str]:
        """Get list of affected systems"""
    def get_evidence(self) -> dict[str, str]:
        """Get evidence that triggered this failure detection"""

@final
class Hypothesis:
    """Python wrapper for a root cause hypothesis"""

    def get_description(self) -> str:
        """Get hypothesis description"""
    def get_confidence(self) -> float:
        """Get confidence score (0.0-1.0)"""
    def get_causal_chain(self) -> list[str]:
        """Get causal chain (event sequence)"""

@final
class RootCauseAnalysis:
    """Python wrapper for root cause analysis result"""

    def get_primary_hypothesis(self) -> str:
        """Get primary (most likely) hypothesis"""
    def get_hypotheses(self) -> list[Hypothesis]:
        """Get all ranked hypotheses"""
    def get_diagnostic_confidence(self) -> float:
        """Get diagnostic confidence (0.0-1.0)"""

@final
class Action:
    """Python wrapper for a recommended action to mitigate a failure"""

    def get_priority(self) -> str:
        """Get priority level (P0, P1, or P2)"""
    def get_description(self) -> str:
        """Get action description"""
    def get_impact(self) -> str:
        """Get expected impact (high, medium, or low)"""
    def get_complexity(self) -> str:
        """Get implementation complexity (easy, medium, or hard)"""
    def get_implementation(self) -> str:
        """Get detailed implementation steps"""

@final
class FleetStatistics:
    """Python wrapper for fleet-wide statistics"""

    def get_mission_count(self) -> int:
        """Get number of missions analyzed"""
    def get_total_failures(self) -> int:
        """Get total failures across all missions"""
    def get_failure_rate(self) -> float:
        """Get failure rate (failures per mission)"""
    def get_most_common_failure(self) -> str:
        """Get most common failure type"""

@final
class GeoHotspot:
    """Python wrapper for geospatial hotspot"""

    def get_zone_id(self) -> str:
        """Get zone identifier"""
    def get_center_x(self) -> float:
        """Get center X coordinate (meters)"""
    def get_center_y(self) -> float:
        """Get center Y coordinate (meters)"""
    def get_radius(self) -> float:
        """Get hotspot radius (meters)"""
    def get_failure_count(self) -> int:
        """Get failure count in this zone"""
    def get_dominant_failure_type(self) -> str:
        """Get dominant failure type in zone"""
