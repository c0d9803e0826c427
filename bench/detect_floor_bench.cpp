// The detection pass against its floor: one pass that only reads every event's timestamp.
//
//   detect_floor_bench [events]
//
// The record looks like a loaded bag: five sensor kinds in turn, 1 ms apart, every kind's
// events sharing one placeholder body; LiDAR stops at 90% of the run and the middle holds a
// 5 s silence, so the pass finds a sensor dropout and a communication loss. Each figure is a
// ratio to the timestamp pass measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "mission/analysis/anomaly_detector.h"

namespace {

using vantorel::bench::best_seconds;
using vantorel::bench::keep;
using vantorel::core::AnomalyDetector;
using vantorel::core::EventBody;
using vantorel::core::MissionEvent;
using vantorel::core::UtcTimestamp;
namespace kind = vantorel::core::kind;

std::vector<MissionEvent> bag_like_events(size_t count) {
  kind::RobotPose pose;
  pose.confidence = 0.95f;
  const std::vector<std::shared_ptr<const EventBody>> bodies = {
      std::make_shared<const EventBody>(kind::LidarScan{}),
      std::make_shared<const EventBody>(kind::CameraFrame{}),
      std::make_shared<const EventBody>(kind::IMUData{}),
      std::make_shared<const EventBody>(kind::OdometryUpdate{}),
      std::make_shared<const EventBody>(pose),
  };
  std::vector<MissionEvent> events;
  events.reserve(count);
  int64_t nanos = int64_t{1'700'000'000} * 1'000'000'000;
  for (size_t i = 0; i < count; ++i) {
    nanos += i == count / 2 ? 5'000'000'000 : 1'000'000;
    const auto& body = bodies[i % bodies.size()];
    if (i > count / 10 * 9 && body == bodies[0]) continue;  // LiDAR has stopped
    events.push_back(MissionEvent::with_shared_body(UtcTimestamp::from_unix_nanos(nanos), body));
  }
  return events;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::vector<MissionEvent> events = bag_like_events(count);
  const AnomalyDetector detector(events);
  constexpr int kRepeats = 15;

  const double floor = best_seconds(kRepeats, [&] {
    int64_t sum = 0;
    for (const MissionEvent& event : events) {
      const UtcTimestamp t = event.timestamp();
      sum += t.seconds() + t.nanos();
    }
    keep(sum);
  });

  size_t found = 0;
  const double all = best_seconds(kRepeats, [&] { found = detector.detect_all().size(); });

  std::printf("events: %zu, failures found: %zu\n", events.size(), found);
  std::printf("timestamp pass (baseline): %.3f ms\n", floor * 1e3);
  std::printf("detect_all / timestamp pass: %.2f (target <= 10)\n", all / floor);

  struct Step {
    const char* name;
    std::vector<vantorel::core::Failure> (AnomalyDetector::*run)() const;
  };
  for (const Step& step :
       {Step{"near_collision", &AnomalyDetector::detect_near_collision},
        Step{"sensor_dropout", &AnomalyDetector::detect_sensor_dropout},
        Step{"communication_loss", &AnomalyDetector::detect_communication_loss},
        Step{"navigation_deadlock", &AnomalyDetector::detect_navigation_deadlock},
        Step{"localization_loss", &AnomalyDetector::detect_localization_loss},
        Step{"oscillation", &AnomalyDetector::detect_oscillation},
        Step{"costmap_anomaly", &AnomalyDetector::detect_costmap_anomaly}}) {
    const double seconds = best_seconds(kRepeats, [&] { keep((detector.*step.run)().size()); });
    std::printf("  %-20s / timestamp pass: %.2f\n", step.name, seconds / floor);
  }
  return found == 2 ? 0 : 1;
}
