#include "mission/analysis/anomaly_detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/number_format.h"

namespace vantorel::core {

namespace {

// Smallest reading, where a NaN replaces the running value (and is replaced by the next
// reading), as the scan rule has it.
float minimum_range(const std::vector<float>& ranges) {
  float minimum = ranges.front();
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (!(minimum <= ranges[i])) minimum = ranges[i];
  }
  return minimum;
}

std::string_view proximity_severity(float minimum) {
  if (minimum < 0.25f) return "critical";
  if (minimum < 0.5f) return "high";
  return "medium";
}

// The four sensors whose last report is tracked, with the kinds they come from.
enum class Sensor : uint8_t { kLidar, kCamera, kImu, kOdometry };
constexpr std::array<std::string_view, 4> kSensorNames = {"lidar", "camera", "imu", "odometry"};

std::optional<Sensor> reporting_sensor(EventKind kind) {
  switch (kind) {
    case EventKind::kLidarScan:
      return Sensor::kLidar;
    case EventKind::kCameraFrame:
      return Sensor::kCamera;
    case EventKind::kIMUData:
      return Sensor::kImu;
    case EventKind::kOdometryUpdate:
      return Sensor::kOdometry;
    default:
      return std::nullopt;
  }
}

// Last report time of each sensor in stored order, the sensors in first-seen order.
class LastSeen {
 public:
  void record(Sensor sensor, UtcTimestamp time) {
    auto& slot = last_[static_cast<size_t>(sensor)];
    if (!slot) order_[sensor_count_++] = sensor;
    slot = time;
  }
  bool empty() const { return sensor_count_ == 0; }
  std::span<const Sensor> sensors() const { return std::span(order_).first(sensor_count_); }
  UtcTimestamp time_of(Sensor sensor) const { return *last_[static_cast<size_t>(sensor)]; }
  UtcTimestamp latest() const {
    UtcTimestamp latest = time_of(order_[0]);
    for (Sensor sensor : sensors()) latest = std::max(latest, time_of(sensor));
    return latest;
  }

 private:
  std::array<std::optional<UtcTimestamp>, 4> last_{};
  std::array<Sensor, 4> order_{};
  size_t sensor_count_ = 0;
};

bool is_linked_message(EventKind kind) {
  return std::ranges::find(kLinkedMessageKinds, kind) != kLinkedMessageKinds.end();
}

constexpr size_t kMinLinkedMessages = 11;

// whole_millis_between without 128-bit division for spans of up to about 290 years, which
// covers every gap between neighbouring messages; this runs once per message.
int64_t millis_between(UtcTimestamp later, UtcTimestamp earlier) {
  constexpr int64_t kSpanFor64BitNanos = 9'000'000'000;
  const int64_t seconds = later.seconds() - earlier.seconds();
  if (seconds <= -kSpanFor64BitNanos || seconds >= kSpanFor64BitNanos) {
    return whole_millis_between(later, earlier);
  }
  const int64_t nanos = static_cast<int64_t>(later.nanos()) - static_cast<int64_t>(earlier.nanos());
  return (seconds * kNanosPerSecond + nanos) / 1'000'000;
}

// Gaps between consecutive message times, in whole milliseconds as seconds; a backwards step
// inside one second is not a gap. The first of the largest gaps is kept with its ends.
class GapStatistics {
 public:
  void add(UtcTimestamp earlier, UtcTimestamp later) {
    const int64_t millis = millis_between(later, earlier);
    if (millis < 0) return;
    const double gap = static_cast<double>(millis) / 1000.0;
    sum_ += gap;
    if (count_ == 0 || gap > largest_.seconds) largest_ = {earlier, later, gap};
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  double mean() const { return sum_ / static_cast<double>(count_); }
  double largest() const { return largest_.seconds; }
  const LinkGap& largest_gap() const { return largest_; }

 private:
  double sum_ = 0;
  LinkGap largest_;
  size_t count_ = 0;
};

struct LinkTimeline {
  GapStatistics gaps;
  UtcTimestamp last;
  size_t count = 0;
};

// Message times ordered stably by their whole second, for missions stored out of time order.
LinkTimeline measure_sorted_by_second(EventSpan events) {
  std::vector<UtcTimestamp> times;
  events.for_each([&](const MissionEvent& event) {
    if (is_linked_message(event.kind())) times.push_back(event.timestamp());
  });
  std::stable_sort(times.begin(), times.end(),
                   [](UtcTimestamp a, UtcTimestamp b) { return a.seconds() < b.seconds(); });
  LinkTimeline timeline;
  timeline.count = times.size();
  for (size_t i = 1; i < times.size(); ++i) timeline.gaps.add(times[i - 1], times[i]);
  if (!times.empty()) timeline.last = times.back();
  return timeline;
}

constexpr int32_t kDeadlockDecisions = 21;
constexpr float kLowPoseConfidence = 0.5f;

struct Position {
  double x = 0, y = 0;
};

// The odometry track reduced to what the oscillation rule reads: its ends and the number of
// reversals between consecutive steps.
struct Track {
  size_t count = 0;
  UtcTimestamp first_time, last_time;
  Position first, before_last, last;
  size_t direction_changes = 0;

  void add(UtcTimestamp time, Position position) {
    if (count == 0) {
      first_time = time;
      first = position;
    } else if (count >= 2) {
      const double dot = (last.x - before_last.x) * (position.x - last.x) +
                         (last.y - before_last.y) * (position.y - last.y);
      if (dot < 0) ++direction_changes;
    }
    before_last = last;
    last = position;
    last_time = time;
    ++count;
  }
  double displacement() const {
    const double dx = last.x - first.x;
    const double dy = last.y - first.y;
    return std::sqrt(dx * dx + dy * dy);
  }
};

constexpr size_t kMinOscillationPositions = 21;
constexpr int64_t kMinOscillationSeconds = 6;

constexpr uint8_t kOccupiedAbove = 128;
constexpr float kCostmapJump = 0.8f;

uint64_t occupied_cells(const Bytes& cells) {
  return static_cast<uint64_t>(std::count_if(cells.begin(), cells.end(),
                                             [](uint8_t cell) { return cell > kOccupiedAbove; }));
}

std::string decimal(uint64_t value) { return std::to_string(value); }

}  // namespace

float occupied_change(uint64_t current, uint64_t previous) {
  const uint64_t difference = current > previous ? current - previous : previous - current;
  return static_cast<float>(difference) / static_cast<float>(previous);
}

// Each step observes the events in stored order and reports when they end. Steps share
// nothing, so running them side by side in one pass gives what each gives alone, and the
// events are read from memory once.
namespace {

class NearCollisionStep {
 public:
  explicit NearCollisionStep(float threshold) : threshold_(threshold) {}

  void observe(const MissionEvent& event) {
    const auto* scan = event.get_if<kind::LidarScan>();
    if (scan == nullptr || scan->data.ranges.empty()) return;
    const float minimum = minimum_range(scan->data.ranges);
    if (minimum > 0.0f && minimum < threshold_) report(event, minimum);
  }

  std::vector<Failure> finish(EventSpan) { return std::move(failures_); }

 private:
  void report(const MissionEvent& event, float minimum) {
    const float confidence = std::min(1.0f - minimum / threshold_, 1.0f);
    std::string min_range = number::fixed(minimum, 2);
    std::string threshold = number::fixed(threshold_, 2);
    Failure failure = Failure::make(
        "near_collision", event.timestamp(), std::string(proximity_severity(minimum)),
        "LiDAR detected obstacle at " + min_range + "m (threshold: " + threshold + "m)",
        confidence);
    failure.affected_systems = {"lidar", "planner"};
    failure.evidence.insert("min_range_m", std::move(min_range));
    failure.evidence.insert("threshold_m", std::move(threshold));
    failures_.push_back(std::move(failure));
  }

  float threshold_;
  std::vector<Failure> failures_;
};

class SensorDropoutStep {
 public:
  void observe(const MissionEvent& event) {
    if (auto sensor = reporting_sensor(event.kind())) last_seen_.record(*sensor, event.timestamp());
  }

  std::vector<Failure> finish(EventSpan) const {
    std::vector<Failure> failures;
    if (last_seen_.empty()) return failures;
    const UtcTimestamp latest = last_seen_.latest();
    for (Sensor sensor : last_seen_.sensors()) {
      const int64_t gap = whole_seconds_between(latest, last_seen_.time_of(sensor));
      if (gap <= 1) continue;
      const std::string name(kSensorNames[static_cast<size_t>(sensor)]);
      std::string gap_text = number::fixed(static_cast<double>(gap), 2);
      Failure failure =
          Failure::make("sensor_dropout", latest, "high",
                        name + " sensor stopped reporting " + gap_text + "s ago", 0.8f);
      failure.affected_systems = {name};
      failure.evidence.insert("sensor", name);
      failure.evidence.insert("gap_seconds", std::move(gap_text));
      failures.push_back(std::move(failure));
    }
    return failures;
  }

 private:
  LastSeen last_seen_;
};

// Loaded missions are in time order, so the gaps are measured as the messages come; only a
// step back to an earlier second needs the times collected and sorted, once the events end.
class CommunicationLossStep {
 public:
  void observe(const MissionEvent& event) {
    if (!is_linked_message(event.kind()) || needs_sort_) return;
    const UtcTimestamp time = event.timestamp();
    if (timeline_.count > 0) {
      if (time.seconds() < timeline_.last.seconds()) {
        needs_sort_ = true;
        return;
      }
      timeline_.gaps.add(timeline_.last, time);
    }
    timeline_.last = time;
    ++timeline_.count;
  }

  // The gaps as the rule measures them, once every event was observed.
  const LinkTimeline& measured(EventSpan events) {
    if (needs_sort_) {
      timeline_ = measure_sorted_by_second(events);
      needs_sort_ = false;
    }
    return timeline_;
  }

  std::vector<Failure> finish(EventSpan events) {
    measured(events);
    std::vector<Failure> failures;
    const GapStatistics& gaps = timeline_.gaps;
    if (timeline_.count < kMinLinkedMessages || gaps.empty()) return failures;
    if (!(gaps.largest() > 3.0 * gaps.mean())) return failures;
    std::string largest = number::fixed(gaps.largest(), 3);
    std::string mean = number::fixed(gaps.mean(), 3);
    Failure failure = Failure::make(
        "communication_loss", timeline_.last, "high",
        "Communication dropout detected: max gap " + largest + "s (avg: " + mean + "s)", 0.75f);
    failure.affected_systems = {"communication", "network"};
    failure.evidence.insert("max_gap_s", std::move(largest));
    failure.evidence.insert("avg_gap_s", std::move(mean));
    failures.push_back(std::move(failure));
    return failures;
  }

 private:
  LinkTimeline timeline_;
  bool needs_sort_ = false;
};

// Reported once, at the decision that reaches the count; later decisions add nothing.
class NavigationDeadlockStep {
 public:
  void observe(const MissionEvent& event) {
    if (event.kind() != EventKind::kNavigationDecision || decisions_ == kDeadlockDecisions) return;
    if (++decisions_ == kDeadlockDecisions) report(event);
  }

  std::vector<Failure> finish(EventSpan) { return std::move(failures_); }

 private:
  void report(const MissionEvent& event) {
    const std::string count = std::to_string(decisions_);
    Failure failure = Failure::make("navigation_deadlock", event.timestamp(), "high",
                                    "Navigation deadlock: " + count + " replans detected", 0.75f);
    failure.affected_systems = {"planner", "navigation"};
    failure.evidence.insert("replan_count", count);
    failures_.push_back(std::move(failure));
  }

  int32_t decisions_ = 0;
  std::vector<Failure> failures_;
};

class LocalizationLossStep {
 public:
  void observe(const MissionEvent& event) {
    const auto* pose = event.get_if<kind::RobotPose>();
    if (pose != nullptr && pose->confidence && *pose->confidence < kLowPoseConfidence) {
      report(event, *pose->confidence);
    }
  }

  std::vector<Failure> finish(EventSpan) { return std::move(failures_); }

 private:
  void report(const MissionEvent& event, float confidence) {
    Failure failure = Failure::make(
        "localization_loss", event.timestamp(), "high",
        "Localization confidence low: " + number::fixed(confidence * 100.0f, 1) + "%", 0.8f);
    failure.affected_systems = {"localization", "odometry"};
    failure.evidence.insert("confidence", number::fixed(confidence, 2));
    failures_.push_back(std::move(failure));
  }

  std::vector<Failure> failures_;
};

class OscillationStep {
 public:
  void observe(const MissionEvent& event) {
    const auto* odometry = event.get_if<kind::OdometryUpdate>();
    if (odometry == nullptr) return;
    const Pose& pose = odometry->data.pose;
    track_.add(event.timestamp(), Position{pose.x, pose.y});
  }

  std::vector<Failure> finish(EventSpan) const {
    std::vector<Failure> failures;
    if (track_.count < kMinOscillationPositions) return failures;
    const int64_t duration = whole_seconds_between(track_.last_time, track_.first_time);
    if (duration < kMinOscillationSeconds || track_.direction_changes <= track_.count / 3) {
      return failures;
    }
    const double velocity = track_.displacement() / std::max(static_cast<double>(duration), 0.1);
    const std::string changes = decimal(track_.direction_changes);
    std::string velocity_text = number::fixed(velocity, 2);
    Failure failure = Failure::make("oscillation", track_.last_time, "medium",
                                    "Oscillating movement: " + changes +
                                        " direction changes, velocity " + velocity_text + " m/s",
                                    0.7f);
    failure.affected_systems = {"navigation", "odometry"};
    failure.evidence.insert("direction_changes", changes);
    failure.evidence.insert("velocity_m_s", std::move(velocity_text));
    failures.push_back(std::move(failure));
    return failures;
  }

 private:
  Track track_;
};

class CostmapAnomalyStep {
 public:
  void observe(const MissionEvent& event) {
    const auto* costmap = event.get_if<kind::CostmapUpdate>();
    if (costmap == nullptr) return;
    const uint64_t current = occupied_cells(costmap->data.data);
    if (previous_ != 0) report_change(event, current);
    previous_ = current;
  }

  std::vector<Failure> finish(EventSpan) { return std::move(failures_); }

 private:
  void report_change(const MissionEvent& event, uint64_t current) {
    const float change = occupied_change(current, previous_);
    if (!(change > kCostmapJump)) return;
    const std::string current_text = decimal(current);
    const std::string previous_text = decimal(previous_);
    Failure failure =
        Failure::make("costmap_anomaly", event.timestamp(), "low",
                      "Costmap sudden change: " + current_text + " obstacles (was " +
                          previous_text + "), " + number::fixed(change * 100.0f, 0) + "% change",
                      0.65f);
    failure.affected_systems = {"costmap", "perception"};
    failure.evidence.insert("current_obstacles", current_text);
    failure.evidence.insert("previous_obstacles", previous_text);
    failures_.push_back(std::move(failure));
  }

  uint64_t previous_ = 0;
  std::vector<Failure> failures_;
};

// The steps' failures, each step's in its own order, the steps in argument order.
template <class... Steps>
std::vector<Failure> run_steps(EventSpan events, Steps... steps) {
  // A plain walk unless some event repeats: the common case stays one tight loop.
  if (!events.has_repeats()) {
    for (const MissionEvent& event : events.distinct()) (steps.observe(event), ...);
  } else {
    events.for_each([&](const MissionEvent& event) { (steps.observe(event), ...); });
  }
  std::vector<Failure> all;
  auto append = [&](std::vector<Failure> found) {
    if (all.empty()) {
      all = std::move(found);
      return;
    }
    all.insert(all.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  };
  (append(steps.finish(events)), ...);
  return all;
}

}  // namespace

std::vector<Failure> AnomalyDetector::detect_near_collision() const {
  return run_steps(events_, NearCollisionStep(collision_threshold_));
}

std::vector<Failure> AnomalyDetector::detect_sensor_dropout() const {
  return run_steps(events_, SensorDropoutStep());
}

std::vector<Failure> AnomalyDetector::detect_communication_loss() const {
  return run_steps(events_, CommunicationLossStep());
}

std::optional<LinkGap> AnomalyDetector::largest_link_gap() const {
  CommunicationLossStep step;
  events_.for_each([&](const MissionEvent& event) { step.observe(event); });
  const GapStatistics& gaps = step.measured(events_).gaps;
  if (gaps.empty()) return std::nullopt;
  return gaps.largest_gap();
}

std::vector<Failure> AnomalyDetector::detect_navigation_deadlock() const {
  return run_steps(events_, NavigationDeadlockStep());
}

std::vector<Failure> AnomalyDetector::detect_localization_loss() const {
  return run_steps(events_, LocalizationLossStep());
}

std::vector<Failure> AnomalyDetector::detect_oscillation() const {
  return run_steps(events_, OscillationStep());
}

std::vector<Failure> AnomalyDetector::detect_costmap_anomaly() const {
  return run_steps(events_, CostmapAnomalyStep());
}

std::vector<Failure> AnomalyDetector::detect_all() const {
  return run_steps(events_, NearCollisionStep(collision_threshold_), SensorDropoutStep(),
                   CommunicationLossStep(), NavigationDeadlockStep(), LocalizationLossStep(),
                   OscillationStep(), CostmapAnomalyStep());
}

}  // namespace vantorel::core
