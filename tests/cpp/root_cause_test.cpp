#include "mission/analysis/root_cause.h"

#include "reference_root_cause.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "causal_fixtures.h"

namespace vantorel::core {
namespace {

using namespace fixtures;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

std::vector<std::string_view> modes(const RootCauseHypothesis& h) {
  return {h.failure_modes.begin(), h.failure_modes.end()};
}

// The analysis over a graph built by testing every pair.
std::optional<RootCauseAnalysis> reference_analysis(std::span<const MissionEvent> events,
                                                    size_t failure_index,
                                                    int64_t window_ms = kAnalysisWindowMs) {
  return RootCauseAnalyzer(events)
      .with_causal_graph(CausalGraphBuilder(events, window_ms).build_every_pair())
      .analyze_failure(failure_index);
}

void expect_same(const RootCauseHypothesis& got, const RootCauseHypothesis& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.root_event_text, want.root_event_text);
  EXPECT_EQ(got.event_path, want.event_path);
  EXPECT_EQ(got.description, want.description);
  EXPECT_EQ(modes(got), modes(want));
  EXPECT_EQ(got.root_event_index, want.root_event_index);
  EXPECT_EQ(got.chain_length, want.chain_length);
  EXPECT_EQ(bits(got.confidence), bits(want.confidence));
  EXPECT_EQ(bits(got.length_factor), bits(want.length_factor));
}

void expect_same(const std::optional<RootCauseAnalysis>& got,
                 const std::optional<RootCauseAnalysis>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->failure_event_index, want->failure_event_index);
  EXPECT_EQ(got->failure_description, want->failure_description);
  ASSERT_EQ(got->hypotheses.size(), want->hypotheses.size());
  for (size_t k = 0; k < want->hypotheses.size(); ++k) {
    SCOPED_TRACE(k);
    expect_same(got->hypotheses[k], want->hypotheses[k]);
  }
  ASSERT_TRUE(got->primary_hypothesis.has_value());
  expect_same(*got->primary_hypothesis, *want->primary_hypothesis);
  EXPECT_EQ(got->hypothesis_count, want->hypothesis_count);
  EXPECT_EQ(got->high_confidence_count, want->high_confidence_count);
  EXPECT_EQ(got->max_chain_length, want->max_chain_length);
  EXPECT_EQ(bits(got->mean_chain_length), bits(want->mean_chain_length));
  EXPECT_EQ(bits(got->agreement), bits(want->agreement));
  EXPECT_EQ(bits(got->diagnostic_confidence), bits(want->diagnostic_confidence));
}

// Runs the analyzer and the on-demand analysis, checks that they agree, returns the result.
std::optional<RootCauseAnalysis> analyze(const std::vector<MissionEvent>& events,
                                         size_t failure_index) {
  std::optional<RootCauseAnalysis> reference = reference_analysis(events, failure_index);
  expect_same(analyze_failure_on_demand(events, failure_index, kAnalysisWindowMs), reference);
  return reference;
}

std::string arrow_chain(std::initializer_list<std::string> labels) {
  std::string out;
  for (const std::string& label : labels) out += (out.empty() ? "" : " \u2192 ") + label;
  return out;
}

TEST(RootCauseTest, LidarBehindAnObstacle) {
  const std::vector<MissionEvent> events = {pose(at_ms(0)), lidar(at_ms(500)),
                                            obstacle(at_ms(1000), 0.9f)};
  const auto analysis = analyze(events, 2);
  ASSERT_TRUE(analysis.has_value());
  ASSERT_EQ(analysis->hypotheses.size(), 1u);
  const RootCauseHypothesis& h = analysis->hypotheses[0];
  EXPECT_EQ(h.id, "root_cause_1");
  EXPECT_EQ(h.root_event_index, 1u);
  EXPECT_EQ(h.root_event_text, debug_text(events[1]));
  EXPECT_EQ(h.event_path, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(h.chain_length, 2u);
  EXPECT_EQ(h.confidence, 0.9f);
  EXPECT_EQ(h.length_factor, 0.8f);
  EXPECT_EQ(h.description, arrow_chain({debug_text(events[1]), "Obstacle Detected", "Failure"}));
  EXPECT_EQ(modes(h), (std::vector<std::string_view>{"Environmental change"}));

  EXPECT_EQ(analysis->failure_event_index, 2u);
  EXPECT_EQ(analysis->failure_description, debug_text(events[2]));
  EXPECT_EQ(analysis->hypothesis_count, 1u);
  EXPECT_EQ(analysis->high_confidence_count, 1u);  // 0.9 > 0.8
  EXPECT_EQ(analysis->max_chain_length, 2u);
  EXPECT_EQ(analysis->mean_chain_length, 2.0f);
  EXPECT_EQ(analysis->agreement, 1.0f);
  EXPECT_EQ(analysis->diagnostic_confidence, 0.9f);
  ASSERT_TRUE(analysis->primary_hypothesis.has_value());
  EXPECT_EQ(analysis->primary_hypothesis->id, "root_cause_1");
}

TEST(RootCauseTest, CostmapRanksBeforeTheLongerLidarChain) {
  const std::vector<MissionEvent> events = {
      lidar(at_ms(0)),           // 0
      costmap(at_ms(100)),       // 1
      obstacle(at_ms(500), {}),  // 2
      navigation(at_ms(1000)),   // 3
  };
  const auto analysis = analyze(events, 3);
  ASSERT_TRUE(analysis.has_value());
  ASSERT_EQ(analysis->hypotheses.size(), 2u);
  const RootCauseHypothesis& first = analysis->hypotheses[0];
  const RootCauseHypothesis& second = analysis->hypotheses[1];
  EXPECT_EQ(first.event_path, (std::vector<size_t>{1, 3}));
  EXPECT_EQ(first.confidence, 0.6f);
  EXPECT_EQ(first.description,
            arrow_chain({debug_text(events[1]), "Navigation Decision", "Failure"}));
  EXPECT_EQ(second.event_path, (std::vector<size_t>{0, 2, 3}));
  EXPECT_EQ(second.confidence, 0.8f * 0.7f);
  EXPECT_EQ(second.length_factor, 0.8f);
  EXPECT_EQ(second.description, arrow_chain({debug_text(events[0]), "Obstacle Detected",
                                             "Navigation Decision", "Failure"}));
  EXPECT_EQ(analysis->diagnostic_confidence, 0.6f);
  EXPECT_EQ(static_cast<double>(analysis->agreement), 0.9599999785423279);
  EXPECT_EQ(analysis->high_confidence_count, 0u);
  EXPECT_EQ(analysis->max_chain_length, 3u);
  EXPECT_EQ(analysis->mean_chain_length, 2.5f);
}

TEST(RootCauseTest, WeakBranchesEndAtTheCutButRootsAreStillRecorded) {
  const float just_above = std::nextafter(0.3f, 1.0f);
  // Lidar -> obstacle(c) -> navigation, analysed at the navigation decision.
  for (float c : {0.25f, 0.3f}) {
    SCOPED_TRACE(c);
    const std::vector<MissionEvent> events = {lidar(at_ms(0)), obstacle(at_ms(500), c),
                                              navigation(at_ms(1000))};
    EXPECT_FALSE(analyze(events, 2).has_value());
  }
  {
    const std::vector<MissionEvent> events = {lidar(at_ms(0)), obstacle(at_ms(500), just_above),
                                              navigation(at_ms(1000))};
    const auto analysis = analyze(events, 2);
    ASSERT_TRUE(analysis.has_value());
    ASSERT_EQ(analysis->hypotheses.size(), 1u);
    // The lidar root is recorded although its strength is far below the cut.
    EXPECT_EQ(analysis->hypotheses[0].confidence, just_above * just_above);
    EXPECT_EQ(analysis->hypotheses[0].event_path, (std::vector<size_t>{0, 1, 2}));
  }
  {
    // An obstacle without a cause is a root however weak its link.
    const std::vector<MissionEvent> events = {obstacle(at_ms(500), 0.25f), navigation(at_ms(1000))};
    const auto analysis = analyze(events, 1);
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(analysis->hypotheses[0].confidence, 0.25f);
    EXPECT_EQ(modes(analysis->hypotheses[0]),
              (std::vector<std::string_view>{"Sensor malfunction", "False positive detection"}));
  }
}

TEST(RootCauseTest, OneRootReachedAlongSeveralPaths) {
  const std::vector<MissionEvent> events = {lidar(at_ms(0)), obstacle(at_ms(300), {}),
                                            obstacle(at_ms(400), {}), navigation(at_ms(1000))};
  const auto analysis = analyze(events, 3);
  ASSERT_TRUE(analysis.has_value());
  ASSERT_EQ(analysis->hypotheses.size(), 2u);
  EXPECT_EQ(analysis->hypotheses[0].id, "root_cause_0");
  EXPECT_EQ(analysis->hypotheses[0].event_path, (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(analysis->hypotheses[1].id, "root_cause_0");
  EXPECT_EQ(analysis->hypotheses[1].event_path, (std::vector<size_t>{0, 2, 3}));
}

TEST(RootCauseTest, EqualConfidencesKeepWalkOrder) {
  const std::vector<MissionEvent> events = {obstacle(at_ms(100), {}), obstacle(at_ms(200), {}),
                                            navigation(at_ms(1000))};
  const auto analysis = analyze(events, 2);
  ASSERT_TRUE(analysis.has_value());
  ASSERT_EQ(analysis->hypotheses.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(analysis->hypotheses[k].root_event_index, k);
    EXPECT_EQ(analysis->hypotheses[k].confidence, 0.8f);
    EXPECT_EQ(modes(analysis->hypotheses[k]),
              (std::vector<std::string_view>{"Sensor malfunction", "False positive detection"}));
  }
  EXPECT_EQ(analysis->agreement, 1.0f);
}

TEST(RootCauseTest, FifteenEqualHypothesesAreCutToTheFirstTen) {
  std::vector<MissionEvent> events;
  for (int64_t k = 0; k < 15; ++k) events.push_back(costmap(at_ms(100 * k)));
  events.push_back(navigation(at_ms(1900)));
  const auto analysis = analyze(events, 15);
  ASSERT_TRUE(analysis.has_value());
  ASSERT_EQ(analysis->hypotheses.size(), 10u);
  for (size_t k = 0; k < 10; ++k) EXPECT_EQ(analysis->hypotheses[k].root_event_index, k);
  EXPECT_EQ(analysis->hypothesis_count, 10u);
  EXPECT_EQ(analysis->mean_chain_length, 2.0f);
}

TEST(RootCauseTest, RankingIsByConfidenceWithNaNLast) {
  const std::vector<MissionEvent> events = {
      obstacle(at_ms(0), kNaN),     // 0
      costmap(at_ms(100)),          // 1: 0.6
      obstacle(at_ms(200), 0.95f),  // 2
      obstacle(at_ms(300), 0.1f),   // 3
      navigation(at_ms(1000)),      // 4
  };
  const auto analysis = analyze(events, 4);
  ASSERT_TRUE(analysis.has_value());
  std::vector<size_t> roots;
  for (const auto& h : analysis->hypotheses) roots.push_back(h.root_event_index);
  EXPECT_EQ(roots, (std::vector<size_t>{2, 1, 3, 0}));
  EXPECT_TRUE(std::isnan(analysis->hypotheses[3].confidence));
  EXPECT_EQ(analysis->high_confidence_count, 1u);
  EXPECT_EQ(analysis->agreement, 1.0f - (0.95f - 0.6f));
}

TEST(RootCauseTest, AgreementIsZeroWhenTheBestIsNotPositive) {
  struct Case {
    float first, second;
    float agreement;
  };
  const Case cases[] = {
      {0.0f, -0.2f, 0.0f},  // both clamp to 0
      {kNaN, kNaN, 0.0f},
      {0.5f, kNaN, 0.0f},  // a NaN difference counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    const std::vector<MissionEvent> events = {
        obstacle(at_ms(0), c.first), obstacle(at_ms(100), c.second), navigation(at_ms(1000))};
    const auto analysis = analyze(events, 2);
    ASSERT_TRUE(analysis.has_value());
    EXPECT_EQ(analysis->hypothesis_count, 2u);
    EXPECT_EQ(bits(analysis->agreement), bits(c.agreement));
  }
  // Alone, even a NaN hypothesis agrees with itself.
  const std::vector<MissionEvent> single = {obstacle(at_ms(0), kNaN), navigation(at_ms(1000))};
  const auto analysis = analyze(single, 1);
  ASSERT_TRUE(analysis.has_value());
  EXPECT_EQ(analysis->agreement, 1.0f);
  EXPECT_TRUE(std::isnan(analysis->diagnostic_confidence));
}

TEST(RootCauseTest, AbsentResults) {
  const std::vector<MissionEvent> events = {costmap(at_ms(0)), navigation(at_ms(1000)),
                                            lidar(at_ms(1500))};
  EXPECT_FALSE(RootCauseAnalyzer(events).analyze_failure(1).has_value());  // no graph
  EXPECT_FALSE(reference_analysis(events, 3).has_value());                 // past the end
  EXPECT_FALSE(analyze_failure_on_demand(events, 3, kAnalysisWindowMs).has_value());
  EXPECT_FALSE(analyze(events, 0).has_value());  // nothing causes a costmap
  EXPECT_FALSE(analyze(events, 2).has_value());
  EXPECT_TRUE(analyze(events, 1).has_value());
  const std::vector<MissionEvent> none;
  EXPECT_FALSE(analyze_failure_on_demand(none, 0, kAnalysisWindowMs).has_value());
}

TEST(RootCauseTest, GraphOfOtherEventsSkipsMissingIndices) {
  // The analyzer's events need not be those the graph was built from.
  const std::vector<MissionEvent> graph_events = {lidar(at_ms(0)), lidar(at_ms(10)),
                                                  obstacle(at_ms(500), {})};
  const std::vector<MissionEvent> events = {pose(at_ms(0)), pose(at_ms(0)), odometry(at_ms(0))};
  const auto analysis = RootCauseAnalyzer(events)
                            .with_causal_graph(CausalGraphBuilder(graph_events, 2000).build())
                            .analyze_failure(2);
  ASSERT_TRUE(analysis.has_value());
  EXPECT_EQ(analysis->hypotheses[0].description,
            arrow_chain({"Robot Pose Update", "Odometry Update", "Failure"}));
  EXPECT_EQ(analysis->hypotheses[0].root_event_text, debug_text(events[0]));

  // A cause past the analyzer's events has no label, no text and the default failure mode.
  const std::vector<MissionEvent> later_cause = {obstacle(at_ms(500), {}), pose(at_ms(0)),
                                                 lidar(at_ms(0))};
  const std::vector<MissionEvent> one_event = {odometry(at_ms(0))};
  const auto sparse = RootCauseAnalyzer(one_event)
                          .with_causal_graph(CausalGraphBuilder(later_cause, 2000).build())
                          .analyze_failure(0);
  ASSERT_TRUE(sparse.has_value());
  const RootCauseHypothesis& h = sparse->hypotheses[0];
  EXPECT_EQ(h.id, "root_cause_2");
  EXPECT_EQ(h.root_event_text, "");
  EXPECT_EQ(h.description, arrow_chain({"Odometry Update", "Failure"}));
  EXPECT_EQ(modes(h), (std::vector<std::string_view>{"Environmental change"}));
}

// ---- Against the reference, over random missions ----------------------------------------------

// Timestamps on a 500 ms grid, some moved by a nanosecond, so that equal instants and causes
// exactly at, just inside and just outside the window all occur. Fewer slots make denser
// missions, with more than ten roots behind some events.
std::vector<MissionEvent> random_mission(std::mt19937_64& rng, size_t slots = 12) {
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::optional<float> confidences[] = {
      std::nullopt, 0.9f, 1.4f, -0.2f, kNaN, 0.3f, std::nextafter(0.3f, 1.0f), 0.25f, 0.55f, 0.0f};
  const double above_two = std::nextafter(2.0, 3.0);
  const Triple accelerations[] = {{0, 0, 0}, {2, 0, 0},   {above_two, 0, 0}, {1.5, 1.5, 0},
                                  {3, 0, 0}, {NAN, 0, 0}, {1, 1, 0}};
  const int64_t shifts[] = {0, 0, 0, 1, -1, 250 * kMilli, 1999 * kMilli + 999'999};
  const std::string robots[] = {"robot_1", "robot_1", "robot_1", "robot_2"};

  std::vector<MissionEvent> events;
  const size_t n = pick(60);
  for (size_t k = 0; k < n; ++k) {
    const UtcTimestamp t =
        at_ns(static_cast<int64_t>(pick(slots)) * 500 * kMilli + shifts[pick(std::size(shifts))]);
    const std::string& robot = robots[pick(std::size(robots))];
    switch (pick(9)) {
      case 0:
        events.push_back(lidar(t, robot));
        break;
      case 1:
      case 2:
        events.push_back(obstacle(t, confidences[pick(std::size(confidences))], robot));
        break;
      case 3:
        events.push_back(imu(t, accelerations[pick(std::size(accelerations))], robot));
        break;
      case 4:
        events.push_back(odometry(t, robot));
        break;
      case 5:
        events.push_back(costmap(t, robot));
        break;
      case 6:
      case 7:
        events.push_back(navigation(t, robot));
        break;
      default:
        events.push_back(pose(t, robot));
        break;
    }
  }
  return events;
}

void expect_same_graph(const CausalGraph& got, const CausalGraph& want, size_t event_count) {
  ASSERT_EQ(got.links().size(), want.links().size());
  for (size_t k = 0; k < want.links().size(); ++k) {
    const CausalLink& a = got.links()[k];
    const CausalLink& b = want.links()[k];
    EXPECT_EQ(a.link_type, b.link_type);
    EXPECT_EQ(a.cause_index, b.cause_index);
    EXPECT_EQ(a.effect_index, b.effect_index);
    EXPECT_EQ(a.time_delta_ms, b.time_delta_ms);
    EXPECT_EQ(bits(a.strength), bits(b.strength));
  }
  for (size_t i = 0; i < event_count; ++i) {
    EXPECT_TRUE(std::ranges::equal(got.links_from(i), want.links_from(i)));
    EXPECT_TRUE(std::ranges::equal(got.links_into(i), want.links_into(i)));
  }
}

TEST(RootCauseDifferentialTest, OnDemandAnalysisAndFastBuildMatchTheReference) {
  std::mt19937_64 rng(20240301);
  size_t analysed = 0, cut_to_ten = 0, unsorted = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<MissionEvent> events = random_mission(rng, round % 3 == 0 ? 5 : 12);
    if (round % 2 == 1) {
      std::ranges::stable_sort(events, {}, [](const MissionEvent& e) { return e.timestamp(); });
    }
    const bool sorted = is_sorted_by_time(events);
    unsorted += sorted ? 0 : 1;
    const int64_t window = round % 5 == 4 ? 700 : kAnalysisWindowMs;
    SCOPED_TRACE(round);

    const CausalGraphBuilder builder(events, window);
    const CausalGraph reference_graph = builder.build_every_pair();
    expect_same_graph(builder.build(), reference_graph, events.size());

    const RootCauseAnalyzer analyzer =
        RootCauseAnalyzer(events).with_causal_graph(builder.build_every_pair());
    for (size_t f = 0; f <= events.size(); ++f) {
      SCOPED_TRACE(f);
      const auto reference = analyzer.analyze_failure(f);
      expect_same(analyze_failure_on_demand(events, f, window), reference);
      if (sorted) expect_same(analyze_failure_on_demand(events, f, window, false), reference);
      if (reference) {
        ++analysed;
        if (reference->hypothesis_count == 10) ++cut_to_ten;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The missions exercise what they are meant to.
  EXPECT_GT(analysed, 1000u);
  EXPECT_GT(cut_to_ten, 20u);
  EXPECT_GT(unsorted, 150u);
}

TEST(NearestEventTest, BinarySearchFindsWhatTheScanFinds) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<MissionEvent> events = random_mission(rng);
    std::ranges::stable_sort(events, {}, [](const MissionEvent& e) { return e.timestamp(); });
    std::vector<UtcTimestamp> targets = {at_ms(-10'000), at_ms(100'000)};
    for (const MissionEvent& e : events) {
      for (int64_t d : {-700'000, -300'000, -1, 0, 1, 300'000, 700'000, 1'000'000}) {
        targets.push_back(
            UtcTimestamp::from_unix_nanos(static_cast<int64_t>(e.timestamp().total_nanos()) + d));
      }
    }
    for (UtcTimestamp target : targets) {
      const auto scanned =
          nearest_by_time(events, target, [](const MissionEvent& e) { return e.timestamp(); });
      ASSERT_EQ(nearest_event(events, target, true), scanned);
      ASSERT_EQ(nearest_event(events, target, false), scanned);
    }
  }
}

TEST(NearestEventTest, WholeMillisecondTiesGoToTheFirst) {
  // 0.3 ms and 0.7 ms after the target are both at distance 0.
  const std::vector<MissionEvent> events = {pose(at_ns(-1'200'000)), pose(at_ns(300'000)),
                                            pose(at_ns(700'000)), pose(at_ns(5 * kMilli))};
  EXPECT_EQ(nearest_event(events, at_ms(0), true), 1u);
  // 1.2 ms before and 1.9 ms after are both at distance 1: the earlier in order wins.
  const std::vector<MissionEvent> spread = {pose(at_ns(-1'200'000)), pose(at_ns(1'900'000))};
  EXPECT_EQ(nearest_event(spread, at_ms(0), true), 0u);
  EXPECT_EQ(nearest_event(std::vector<MissionEvent>{}, at_ms(0), true), std::nullopt);
}

}  // namespace
}  // namespace vantorel::core
