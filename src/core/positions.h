// Where each robot was, in the best frame the recording holds.
//
// A robot's track follows its odometry (its first odometry topic), so that it has the
// odometry's rate and smoothness. Where the recording places the odometry in a map frame, the
// track is carried into that frame:
// - by `map -> odom` transforms (from /tf) whose child is the odometry's frame: each odometry
//   point is composed with the latest such transform at or before it (the first one before
//   any);
// - else by the robot's poses in a map frame (a localizer's): each pose and the odometry at
//   its time give the correction from odometry to map, applied to the odometry from that pose
//   on (the first correction before the first pose).
// Without odometry the track is the robot's map-frame poses, else its other poses. The frame
// is named with each track ("map", "odom", ...; empty when the bag never names it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/event.h"
#include "core/observations.h"

namespace vantorel::core {

struct TrackPoint {
  int64_t time_ns = 0;
  double x = 0, y = 0, yaw = 0;
};

struct RobotTrack {
  std::string robot;
  std::string frame;               // the frame of every point
  std::string source;              // "odometry+tf", "odometry+poses", "odometry" or "poses"
  std::vector<TrackPoint> points;  // ascending time

  // The point nearest in time (the earlier on ties); none for an empty track.
  std::optional<TrackPoint> nearest(int64_t time_ns) const;
  // The position at a time, interpolated between the points around it (clamped to the ends).
  std::optional<TrackPoint> at(int64_t time_ns) const;
};

// One track per robot with odometry or poses, robots in the order their first such event
// comes. `events` in ascending time, `event_topics` the topic of each.
std::vector<RobotTrack> robot_tracks(std::span<const MissionEvent> events,
                                     std::span<const uint32_t> event_topics,
                                     const Observations& observations);

// The heading of a quaternion about z (radians).
double yaw_of(double qx, double qy, double qz, double qw);

}  // namespace vantorel::core
