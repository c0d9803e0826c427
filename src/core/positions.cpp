#include "core/positions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <string_view>

namespace vantorel::core {
namespace {

int64_t time_of(const MissionEvent& event) {
  const Int128 total = event.timestamp().total_nanos();
  constexpr Int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr Int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::clamp(total, kMin, kMax));
}

double wrap(double angle) { return std::remainder(angle, 2 * std::numbers::pi); }

// A planar rigid motion: rotate by yaw, then shift.
struct Planar {
  double x = 0, y = 0, yaw = 0;

  TrackPoint apply(const TrackPoint& p) const {
    const double c = std::cos(yaw), s = std::sin(yaw);
    return {p.time_ns, x + c * p.x - s * p.y, y + s * p.x + c * p.y, wrap(yaw + p.yaw)};
  }
};

// The correction that carries `odometry` onto `map`: map = C ∘ odometry.
Planar correction(const TrackPoint& map, const TrackPoint& odometry) {
  const double yaw = wrap(map.yaw - odometry.yaw);
  const double c = std::cos(yaw), s = std::sin(yaw);
  return {map.x - (c * odometry.x - s * odometry.y), map.y - (s * odometry.x + c * odometry.y),
          yaw};
}

struct TimedCorrection {
  int64_t time_ns;
  Planar correction;
};

// Each point composed with the latest correction at or before it, the first before any.
void carry(std::vector<TrackPoint>& points, const std::vector<TimedCorrection>& corrections) {
  size_t next = 0;
  for (TrackPoint& point : points) {
    while (next < corrections.size() && corrections[next].time_ns <= point.time_ns) ++next;
    point = corrections[next == 0 ? 0 : next - 1].correction.apply(point);
  }
}

struct RobotStreams {
  std::string robot;
  std::optional<uint32_t> odometry_topic;
  std::string odometry_frame;
  std::vector<TrackPoint> odometry;
  std::map<std::string, std::vector<TrackPoint>> map_poses;  // by frame
  std::string other_frame;
  std::vector<TrackPoint> other_poses;
};

std::string_view pose_frame(std::span<const PoseFrame> frames, uint32_t topic) {
  const auto found = std::ranges::lower_bound(frames, topic, {}, &PoseFrame::topic);
  return found != frames.end() && found->topic == topic ? std::string_view(found->frame_id)
                                                        : std::string_view();
}

RobotTrack track_of(RobotStreams& streams, const Observations& observations) {
  RobotTrack track;
  track.robot = streams.robot;
  // The map frame with the most poses: a robot localised in one map.
  const std::vector<TrackPoint>* map_poses = nullptr;
  std::string map_frame;
  for (auto& [frame, poses] : streams.map_poses) {
    if (map_poses == nullptr || poses.size() > map_poses->size()) {
      map_poses = &poses;
      map_frame = frame;
    }
  }
  if (streams.odometry.empty()) {
    if (map_poses != nullptr) {
      track.frame = map_frame;
      track.source = "poses";
      track.points = *map_poses;
    } else {
      track.frame = streams.other_frame;
      track.source = "poses";
      track.points = std::move(streams.other_poses);
    }
    return track;
  }
  track.points = std::move(streams.odometry);
  track.frame = streams.odometry_frame;
  track.source = "odometry";
  if (is_map_frame(track.frame)) return track;

  std::vector<TimedCorrection> corrections;
  std::string via_frame;
  const std::string_view odometry_frame = frame_name(streams.odometry_frame);
  if (!odometry_frame.empty()) {
    for (const FrameTransform& t : observations.map_transforms) {
      if (frame_name(t.child) != odometry_frame) continue;
      if (via_frame.empty()) via_frame = std::string(frame_name(t.parent));
      if (frame_name(t.parent) != via_frame) continue;
      corrections.push_back({t.time_ns, {t.x, t.y, yaw_of(t.qx, t.qy, t.qz, t.qw)}});
    }
  }
  if (!corrections.empty()) {
    carry(track.points, corrections);
    track.frame = via_frame;
    track.source = "odometry+tf";
    return track;
  }
  if (map_poses == nullptr) return track;
  RobotTrack odometry;
  odometry.points = track.points;
  for (const TrackPoint& pose : *map_poses) {
    const auto at = odometry.at(pose.time_ns);
    if (at) corrections.push_back({pose.time_ns, correction(pose, *at)});
  }
  carry(track.points, corrections);
  track.frame = std::string(frame_name(map_frame));
  track.source = "odometry+poses";
  return track;
}

}  // namespace

double yaw_of(double qx, double qy, double qz, double qw) {
  return std::atan2(2 * (qw * qz + qx * qy), 1 - 2 * (qy * qy + qz * qz));
}

std::optional<TrackPoint> RobotTrack::nearest(int64_t time_ns) const {
  if (points.empty()) return std::nullopt;
  const auto after = std::ranges::lower_bound(points, time_ns, {}, &TrackPoint::time_ns);
  if (after == points.begin()) return *after;
  if (after == points.end()) return points.back();
  const auto before = after - 1;
  // Recordings' times may lie anywhere in int64: the distances are taken exactly.
  const Int128 since = static_cast<Int128>(time_ns) - before->time_ns;
  return since <= static_cast<Int128>(after->time_ns) - time_ns ? *before : *after;
}

std::optional<TrackPoint> RobotTrack::at(int64_t time_ns) const {
  if (points.empty()) return std::nullopt;
  const auto after = std::ranges::lower_bound(points, time_ns, {}, &TrackPoint::time_ns);
  if (after == points.begin()) return TrackPoint{time_ns, after->x, after->y, after->yaw};
  if (after == points.end()) {
    return TrackPoint{time_ns, points.back().x, points.back().y, points.back().yaw};
  }
  const TrackPoint& a = *(after - 1);
  const TrackPoint& b = *after;
  const double span = static_cast<double>(static_cast<Int128>(b.time_ns) - a.time_ns);
  const double f =
      span > 0 ? static_cast<double>(static_cast<Int128>(time_ns) - a.time_ns) / span : 0.0;
  return TrackPoint{time_ns, a.x + f * (b.x - a.x), a.y + f * (b.y - a.y),
                    wrap(a.yaw + f * wrap(b.yaw - a.yaw))};
}

std::vector<RobotTrack> robot_tracks(std::span<const MissionEvent> events,
                                     std::span<const uint32_t> event_topics,
                                     const Observations& observations) {
  std::vector<RobotStreams> robots;
  auto streams_of = [&](const std::string& robot) -> RobotStreams& {
    for (RobotStreams& s : robots) {
      if (s.robot == robot) return s;
    }
    RobotStreams& made = robots.emplace_back();
    made.robot = robot;
    return made;
  };
  for (size_t i = 0; i < events.size(); ++i) {
    const MissionEvent& event = events[i];
    const uint32_t topic = i < event_topics.size() ? event_topics[i] : 0;
    if (const auto* odometry = event.get_if<kind::OdometryUpdate>()) {
      RobotStreams& s = streams_of(odometry->robot_id);
      if (!s.odometry_topic) {
        s.odometry_topic = topic;
        s.odometry_frame = std::string(frame_name(odometry->data.frame_id));
      }
      if (*s.odometry_topic != topic) continue;
      const Pose& p = odometry->data.pose;
      s.odometry.push_back({time_of(event), p.x, p.y, yaw_of(p.qx, p.qy, p.qz, p.qw)});
    } else if (const auto* pose = event.get_if<kind::RobotPose>()) {
      RobotStreams& s = streams_of(pose->robot_id);
      const Pose& p = pose->pose;
      const TrackPoint point{time_of(event), p.x, p.y, yaw_of(p.qx, p.qy, p.qz, p.qw)};
      const std::string_view frame = pose_frame(observations.pose_frames, topic);
      if (is_map_frame(frame)) {
        s.map_poses[std::string(frame_name(frame))].push_back(point);
      } else {
        if (s.other_poses.empty()) s.other_frame = std::string(frame_name(frame));
        s.other_poses.push_back(point);
      }
    }
  }
  std::vector<RobotTrack> tracks;
  tracks.reserve(robots.size());
  for (RobotStreams& streams : robots) tracks.push_back(track_of(streams, observations));
  return tracks;
}

}  // namespace vantorel::core
