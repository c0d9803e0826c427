// One root-cause analysis on bag-like missions (IMU at 200 Hz, odometry at 50 Hz, LiDAR at
// 10 Hz, camera at 30 Hz, pose at 10 Hz, bodies shared as the bag reader shares them).
//
//   root_cause_bench [--quick]
//
// Figures are ratios to baselines measured in the same run:
//   - the analysis on a 1M-event mission against the same analysis on a 100k-event mission
//     (the cost is the window, not the mission: target at most 1.5);
//   - on a 10k-event mission, the literal every-pair build and graph walk against the
//     on-demand analysis (target at least 100).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "mission/analysis/causality.h"
#include "mission/analysis/root_cause.h"
#include "reference_root_cause.h"

namespace {

using namespace vantorel::core;

constexpr int64_t kStart = 1'700'000'000LL * kNanosPerSecond;

struct Stream {
  int64_t phase_ns;
  int64_t period_ns;
  std::shared_ptr<const EventBody> body;
};

std::vector<MissionEvent> bag_like_mission(size_t event_count) {
  const std::vector<Stream> streams = {
      {0, 5'000'000, std::make_shared<const EventBody>(kind::IMUData{"robot_1", {}})},
      {1'000'000, 20'000'000,
       std::make_shared<const EventBody>(kind::OdometryUpdate{"robot_1", {}})},
      {2'000'000, 100'000'000, std::make_shared<const EventBody>(kind::LidarScan{"robot_1", {}})},
      {3'000'000, 33'333'333, std::make_shared<const EventBody>(kind::CameraFrame{"robot_1", {}})},
      {4'000'000, 100'000'000,
       std::make_shared<const EventBody>(kind::RobotPose{"robot_1", {}, {}})},
  };
  double rate = 0;
  for (const Stream& s : streams) rate += 1e9 / static_cast<double>(s.period_ns);
  const auto duration_ns = static_cast<int64_t>(static_cast<double>(event_count) / rate * 1e9);
  std::vector<MissionEvent> events;
  events.reserve(event_count + streams.size());
  for (const Stream& s : streams) {
    for (int64_t t = s.phase_ns; t < duration_ns; t += s.period_ns) {
      events.push_back(
          MissionEvent::with_shared_body(UtcTimestamp::from_unix_nanos(kStart + t), s.body));
    }
  }
  std::ranges::stable_sort(events, {}, [](const MissionEvent& e) { return e.timestamp(); });
  if (events.size() > event_count)
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(event_count), events.end());
  return events;
}

// An odometry event in the middle of the mission.
UtcTimestamp middle_odometry_time(const std::vector<MissionEvent>& events) {
  for (size_t i = events.size() / 2; i < events.size(); ++i) {
    if (events[i].kind() == EventKind::kOdometryUpdate) return events[i].timestamp();
  }
  return events.back().timestamp();
}

template <class Fn>
double best_seconds(int repeats, Fn fn) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

size_t sink = 0;

// What Mission.analyze_failure does in the core: nearest event, then the analysis.
void analyze_near(const std::vector<MissionEvent>& events, UtcTimestamp when, bool sorted) {
  const size_t failure = *nearest_event(events, when, sorted);
  auto analysis = analyze_failure_on_demand(events, failure, kAnalysisWindowMs, sorted);
  sink += analysis ? analysis->hypotheses.size() : 0;
}

void analyze_literally(const std::vector<MissionEvent>& events, UtcTimestamp when) {
  const size_t failure =
      *nearest_by_time(events, when, [](const auto& e) { return e.timestamp(); });
  auto analysis =
      RootCauseAnalyzer(events)
          .with_causal_graph(CausalGraphBuilder(events, kAnalysisWindowMs).build_every_pair())
          .analyze_failure(failure);
  sink += analysis ? analysis->hypotheses.size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int repeats = quick ? 20 : 200;

  const std::vector<MissionEvent> small = bag_like_mission(100'000);
  const std::vector<MissionEvent> large = bag_like_mission(1'000'000);
  const UtcTimestamp small_at = middle_odometry_time(small);
  const UtcTimestamp large_at = middle_odometry_time(large);

  const double t_small = best_seconds(repeats, [&] { analyze_near(small, small_at, true); });
  const double t_large = best_seconds(repeats, [&] { analyze_near(large, large_at, true); });
  const double t_small_checked =
      best_seconds(repeats, [&] { analyze_near(small, small_at, is_sorted_by_time(small)); });
  const double t_large_checked =
      best_seconds(repeats, [&] { analyze_near(large, large_at, is_sorted_by_time(large)); });
  std::printf("analysis, order known:   1M / 100k = %.2f  (target <= 1.5; 100k call %.1f us)\n",
              t_large / t_small, t_small * 1e6);
  std::printf("analysis, order checked: 1M / 100k = %.2f  (the O(n) order check per call)\n",
              t_large_checked / t_small_checked);

  const std::vector<MissionEvent> tiny = bag_like_mission(10'000);
  const UtcTimestamp tiny_at = middle_odometry_time(tiny);
  const double t_on_demand = best_seconds(repeats, [&] { analyze_near(tiny, tiny_at, true); });
  const double t_literal = best_seconds(quick ? 1 : 3, [&] { analyze_literally(tiny, tiny_at); });
  std::printf("10k events: literal build and walk / on-demand = %.0f  (target >= 100)\n",
              t_literal / t_on_demand);

  const CausalGraphBuilder builder(tiny, kAnalysisWindowMs);
  const double t_every_pair =
      best_seconds(quick ? 1 : 3, [&] { sink += builder.build_every_pair().links().size(); });
  const double t_windowed =
      best_seconds(quick ? 3 : 20, [&] { sink += builder.build().links().size(); });
  std::printf("10k events: whole graph, every pair / windowed build = %.0f\n",
              t_every_pair / t_windowed);
  return sink == 0 ? 1 : 0;
}
