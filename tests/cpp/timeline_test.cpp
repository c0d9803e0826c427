#include "core/timeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantorel::core {
namespace {

UtcTimestamp at_nanos(int64_t nanos) { return UtcTimestamp::from_unix_nanos(nanos); }

MissionEvent of_kind(EventKind kind, int64_t nanos) {
  const UtcTimestamp t = at_nanos(nanos);
  switch (kind) {
    case EventKind::kLidarScan:
      return MissionEvent::make(t, kind::LidarScan{});
    case EventKind::kCameraFrame:
      return MissionEvent::make(t, kind::CameraFrame{});
    case EventKind::kIMUData:
      return MissionEvent::make(t, kind::IMUData{});
    case EventKind::kOdometryUpdate:
      return MissionEvent::make(t, kind::OdometryUpdate{});
    case EventKind::kCostmapUpdate:
      return MissionEvent::make(t, kind::CostmapUpdate{});
    case EventKind::kRobotPose:
      return MissionEvent::make(t, kind::RobotPose{});
    default:
      return MissionEvent::make(t, kind::KernelEvent{});
  }
}

struct Fixture {
  std::shared_ptr<MissionRecord> record = std::make_shared<MissionRecord>();
  Timeline timeline;
  std::string id;

  explicit Fixture(std::vector<MissionEvent> events) {
    record->id = Uuid::random_v4();
    record->events = std::move(events);
    id = record->id.to_string();
    timeline.add_mission(record);
  }

  // Positions in the record of the selected events.
  std::vector<size_t> positions(const EventRefs& refs) const {
    std::vector<size_t> out;
    for (const MissionEvent* e : refs)
      out.push_back(static_cast<size_t>(e - record->events.distinct().data()));
    return out;
  }
};

using K = EventKind;

TEST(TimelineTest, SensorFramesMatchTheSensorTextExactly) {
  Fixture f({of_kind(K::kLidarScan, 1), of_kind(K::kRobotPose, 2), of_kind(K::kIMUData, 3),
             of_kind(K::kLidarScan, 4), of_kind(K::kKernelEvent, 5)});
  EXPECT_EQ(f.positions(*f.timeline.get_sensor_frames(f.id, "lidar")), (std::vector<size_t>{0, 3}));
  for (const char* unmatched : {"Lidar", "lidar ", "laser", "lidar_scan", "pose", ""}) {
    EXPECT_TRUE(f.timeline.get_sensor_frames(f.id, unmatched)->empty()) << unmatched;
  }
}

TEST(TimelineTest, MultiSensorFramesKeepStoredOrderWithoutDuplicates) {
  Fixture f({of_kind(K::kIMUData, 1), of_kind(K::kLidarScan, 2), of_kind(K::kCameraFrame, 3),
             of_kind(K::kIMUData, 4)});
  const std::vector<std::string> once = {"lidar", "imu"};
  const std::vector<std::string> repeated = {"imu", "lidar", "imu"};
  EXPECT_EQ(f.positions(*f.timeline.get_multi_sensor_frames(f.id, once)),
            (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(f.positions(*f.timeline.get_multi_sensor_frames(f.id, repeated)),
            (std::vector<size_t>{0, 1, 3}));
  EXPECT_TRUE(f.timeline.get_multi_sensor_frames(f.id, {})->empty());
}

TEST(TimelineTest, EventsAtTimestampAreExactToTheNanosecondSortedOrNot) {
  const std::vector<std::vector<MissionEvent>> missions = {
      {of_kind(K::kIMUData, 5), of_kind(K::kLidarScan, 10), of_kind(K::kRobotPose, 10),
       of_kind(K::kIMUData, 11)},
      {of_kind(K::kIMUData, 11), of_kind(K::kLidarScan, 10), of_kind(K::kIMUData, 5),
       of_kind(K::kRobotPose, 10)},
  };
  const std::vector<std::vector<size_t>> at_ten = {{1, 2}, {1, 3}};
  for (size_t m = 0; m < missions.size(); ++m) {
    Fixture f(missions[m]);
    EXPECT_EQ(f.positions(*f.timeline.get_events_at_timestamp(f.id, at_nanos(10))), at_ten[m]);
    EXPECT_TRUE(f.timeline.get_events_at_timestamp(f.id, at_nanos(9))->empty());
    EXPECT_TRUE(f.timeline.get_events_at_timestamp(f.id, at_nanos(12))->empty());
  }
}

TEST(TimelineTest, AvailableSensorsAreDistinctAndSorted) {
  Fixture f({of_kind(K::kOdometryUpdate, 1), of_kind(K::kLidarScan, 2), of_kind(K::kCameraFrame, 3),
             of_kind(K::kKernelEvent, 4), of_kind(K::kCostmapUpdate, 5), of_kind(K::kIMUData, 6),
             of_kind(K::kLidarScan, 7)});
  EXPECT_EQ(*f.timeline.get_available_sensors(f.id),
            (std::vector<std::string>{"camera", "costmap", "imu", "lidar", "odometry"}));
  Fixture system_only({of_kind(K::kKernelEvent, 1), of_kind(K::kRobotPose, 2)});
  EXPECT_TRUE(system_only.timeline.get_available_sensors(system_only.id)->empty());
}

TEST(TimelineTest, UnknownMissionIsAnError) {
  Fixture f({of_kind(K::kLidarScan, 1)});
  const std::string other = Uuid::random_v4().to_string();
  EXPECT_EQ(f.timeline.get_sensor_frames(other, "lidar").error(), TimelineError::kMissionNotFound);
  EXPECT_EQ(f.timeline.get_multi_sensor_frames(other, {}).error(), TimelineError::kMissionNotFound);
  EXPECT_EQ(f.timeline.get_events_at_timestamp(other, at_nanos(1)).error(),
            TimelineError::kMissionNotFound);
  EXPECT_EQ(f.timeline.get_available_sensors(other).error(), TimelineError::kMissionNotFound);
  EXPECT_EQ(message(TimelineError::kMissionNotFound), "Mission not found");
}

TEST(TimelineTest, AddingARecordWithTheSameIdReplacesIt) {
  Fixture f({of_kind(K::kLidarScan, 1)});
  auto replacement = std::make_shared<MissionRecord>();
  replacement->id = f.record->id;
  replacement->events = {of_kind(K::kIMUData, 1), of_kind(K::kIMUData, 2)};
  f.timeline.add_mission(replacement);
  EXPECT_TRUE(f.timeline.get_sensor_frames(f.id, "lidar")->empty());
  EXPECT_EQ(f.timeline.get_sensor_frames(f.id, "imu")->size(), 2u);
}

TEST(EventCountsTest, LargestFirstThenFirstSeen) {
  const std::vector<MissionEvent> events = {
      of_kind(K::kOdometryUpdate, 1), of_kind(K::kCameraFrame, 2), of_kind(K::kLidarScan, 3),
      of_kind(K::kLidarScan, 4),      of_kind(K::kCameraFrame, 5), of_kind(K::kLidarScan, 6),
      of_kind(K::kCameraFrame, 7)};
  const std::vector<std::pair<std::string_view, size_t>> want = {
      {"camera_frame", 3}, {"lidar_scan", 3}, {"odometry_update", 1}};
  EXPECT_EQ(event_counts(events), want);
  EXPECT_TRUE(event_counts({}).empty());
}

}  // namespace
}  // namespace vantorel::core
