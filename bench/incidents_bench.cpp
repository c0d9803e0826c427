// Incidents against their floors, over the same data in the same run: one pass that reads every
// event's kind and time and every topic's times, and one that also reads the content the rules
// read (scan readings, odometry positions).
//
//   incidents_bench [events]
//
// The recording looks like a decoded bag: IMU at 500 Hz, odometry and LiDAR (360 readings) at
// 100 Hz, a camera and a pose at 100 Hz, 1 ms apart in turn; all topics pause for 5 s in the
// middle and the LiDAR stops at 90%. Reports the time ratio and the peak of the memory the
// incidents allocate beyond the events and timelines, per event.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "core/incidents.h"

namespace {

size_t g_current = 0;
size_t g_peak = 0;

}  // namespace

// Counts every allocation of the process, with its size kept in front of the block.
void* operator new(size_t size) {
  void* block = std::malloc(size + 16);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  g_current += size;
  g_peak = std::max(g_peak, g_current);
  return static_cast<char*>(block) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - 16;
  g_current -= *static_cast<size_t*>(block);
  std::free(block);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using vantorel::bench::best_seconds;
using vantorel::bench::keep;
using vantorel::core::EventBody;
using vantorel::core::EventKind;
using vantorel::core::MissionEvent;
using vantorel::core::UtcTimestamp;
namespace kind = vantorel::core::kind;

struct Recording {
  std::vector<MissionEvent> events;
  std::vector<uint32_t> event_topics;
  std::array<std::vector<int64_t>, 5> times;
};

constexpr std::array<const char*, 5> kNames = {"/imu", "/odom", "/scan", "/camera", "/pose"};
constexpr std::array<EventKind, 5> kKinds = {EventKind::kIMUData, EventKind::kOdometryUpdate,
                                             EventKind::kLidarScan, EventKind::kCameraFrame,
                                             EventKind::kRobotPose};

Recording make_recording(size_t count) {
  kind::LidarScan scan{"robot_1", {}};
  scan.data.ranges.assign(360, 5.0f);
  scan.data.range_min = 0.1f;
  scan.data.range_max = 30.0f;
  kind::RobotPose pose{"robot_1", {}, 0.9f};
  const auto imu = std::make_shared<const EventBody>(kind::IMUData{"robot_1", {}});
  const auto lidar = std::make_shared<const EventBody>(scan);
  const auto camera = std::make_shared<const EventBody>(kind::CameraFrame{"robot_1", {}});
  const auto robot_pose = std::make_shared<const EventBody>(pose);
  // A robot driving forward 1 m, over and over: bodies are shared as a loaded bag shares them.
  std::vector<std::shared_ptr<const EventBody>> odometry;
  for (int i = 0; i < 1000; ++i) {
    kind::OdometryUpdate body{"robot_1", {}};
    body.data.pose.x = i * 0.001;
    odometry.push_back(std::make_shared<const EventBody>(body));
  }
  Recording r;
  r.events.reserve(count);
  r.event_topics.reserve(count);
  // 10 ticks: imu x5, odometry, scan, camera, pose, imu... (topic per tick)
  constexpr std::array<uint32_t, 10> kPattern = {0, 1, 0, 2, 0, 3, 0, 4, 0, 1};
  int64_t nanos = int64_t{1'700'000'000} * 1'000'000'000;
  size_t odometry_next = 0;
  for (size_t i = 0; i < count; ++i) {
    nanos += i == count / 2 ? 5'000'000'000 : 1'000'000;
    const uint32_t topic = kPattern[i % kPattern.size()];
    if (topic == 2 && i > count / 10 * 9) continue;  // the LiDAR has stopped
    std::shared_ptr<const EventBody> body;
    switch (topic) {
      case 0:
        body = imu;
        break;
      case 1:
        body = odometry[odometry_next++ % odometry.size()];
        break;
      case 2:
        body = lidar;
        break;
      case 3:
        body = camera;
        break;
      default:
        body = robot_pose;
        break;
    }
    r.events.push_back(MissionEvent::with_shared_body(UtcTimestamp::from_unix_nanos(nanos), body));
    r.event_topics.push_back(topic);
    r.times[topic].push_back(nanos);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const Recording r = make_recording(count);
  std::vector<vantorel::core::TopicTimeline> topics;
  for (size_t t = 0; t < kNames.size(); ++t) {
    topics.push_back({kNames[t], "", "robot_1", kKinds[t], r.times[t], "", true});
  }
  const vantorel::core::Observations observations;
  const vantorel::core::IncidentContext context{"bench", topics, r.events, r.event_topics,
                                                &observations};
  constexpr int kRepeats = 5;

  const double floor = best_seconds(kRepeats, [&] {
    int64_t sum = 0;
    for (const MissionEvent& event : r.events) {
      const UtcTimestamp t = event.timestamp();
      sum += t.seconds() + t.nanos() + static_cast<int64_t>(event.kind());
    }
    for (const auto& times : r.times) {
      for (int64_t t : times) sum += t;
    }
    keep(sum);
  });

  // The same pass that also reads the content the rules read: every reading of every scan and
  // every odometry position, as a decoded load has just written them.
  const double content_floor = best_seconds(kRepeats, [&] {
    double sum = 0;
    for (const MissionEvent& event : r.events) {
      const UtcTimestamp t = event.timestamp();
      sum += static_cast<double>(t.nanos());
      if (const auto* scan = event.get_if<kind::LidarScan>()) {
        float total = 0;
        for (float reading : scan->data.ranges) total += reading;
        sum += total;
      } else if (const auto* odometry = event.get_if<kind::OdometryUpdate>()) {
        sum += odometry->data.pose.x + odometry->data.pose.y;
      }
    }
    for (const auto& times : r.times) {
      for (int64_t t : times) sum += static_cast<double>(t);
    }
    keep(sum);
  });

  size_t found = 0;
  const size_t before = g_current;
  g_peak = g_current;
  const double seconds =
      best_seconds(kRepeats, [&] { found = vantorel::core::find_incidents(context).size(); });
  const double extra_per_event =
      static_cast<double>(g_peak - before) / static_cast<double>(r.events.size());

  std::printf("events: %zu, incidents found: %zu\n", r.events.size(), found);
  std::printf("pass over events and topic times (baseline): %.1f ms\n", floor * 1e3);
  std::printf("pass that also reads scans and positions (content baseline): %.1f ms\n",
              content_floor * 1e3);
  std::printf("find_incidents / baseline: %.2f\n", seconds / floor);
  std::printf("find_incidents / content baseline: %.2f\n", seconds / content_floor);
  std::printf("peak memory beyond the events: %.2f B per event (target <= 16)\n", extra_per_event);
  return found == 2 && extra_per_event <= 16 ? 0 : 1;
}
