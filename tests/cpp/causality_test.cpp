#include "mission/analysis/causality.h"

#include "reference_causality.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "causal_fixtures.h"

namespace vantorel::core {
namespace {

using namespace fixtures;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds with both methods, checks that they agree, and returns the links.
std::vector<CausalLink> links_of(const std::vector<MissionEvent>& events,
                                 int64_t window_ms = 2000) {
  const CausalGraphBuilder builder(events, window_ms);
  const CausalGraph reference = builder.build_every_pair();
  const CausalGraph fast = builder.build();
  const std::vector<CausalLink> links(reference.links().begin(), reference.links().end());
  const std::vector<CausalLink> fast_links(fast.links().begin(), fast.links().end());
  EXPECT_EQ(fast_links.size(), links.size());
  for (size_t k = 0; k < std::min(links.size(), fast_links.size()); ++k) {
    EXPECT_EQ(std::bit_cast<uint32_t>(fast_links[k].strength),
              std::bit_cast<uint32_t>(links[k].strength));
    EXPECT_EQ(fast_links[k].cause_index, links[k].cause_index);
    EXPECT_EQ(fast_links[k].effect_index, links[k].effect_index);
  }
  return links;
}

TEST(CausalGraphTest, EmptyMissionHasNoLinks) {
  const std::vector<MissionEvent> none;
  const CausalGraph graph = CausalGraphBuilder(none, 2000).build();
  EXPECT_TRUE(graph.links().empty());
  EXPECT_TRUE(graph.get_direct_causes(0).empty());
  EXPECT_TRUE(graph.links_from(0).empty());
  EXPECT_EQ(graph.time_window_ms(), 2000);
}

TEST(CausalGraphTest, WindowIsInclusiveBelowAndExclusiveAbove) {
  struct Case {
    int64_t cause_before_effect_ns;
    bool links;
  };
  const Case cases[] = {
      {2000 * kMilli, true},       // exactly the window
      {2000 * kMilli + 1, false},  // 1 ns beyond it
      {2000 * kMilli - 1, true},
      {1, true},
      {0, false},   // same instant
      {-1, false},  // the "cause" is later
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause_before_effect_ns);
    const std::vector<MissionEvent> events = {
        lidar(at_ns(5 * kMilli * 1000)),
        obstacle(at_ns(5 * kMilli * 1000 + c.cause_before_effect_ns), {})};
    EXPECT_EQ(links_of(events).size(), c.links ? 1u : 0u);
  }
}

TEST(CausalGraphTest, EqualTimestampsNeverLinkEitherWay) {
  const std::vector<MissionEvent> events = {lidar(at_ms(0)), obstacle(at_ms(0), 0.9f),
                                            navigation(at_ms(0)), obstacle(at_ms(0), 0.9f),
                                            lidar(at_ms(0))};
  EXPECT_TRUE(links_of(events).empty());
}

TEST(CausalGraphTest, OnlyTheSameRobotLinks) {
  const std::vector<MissionEvent> events = {
      lidar(at_ms(0), "robot_2"), imu(at_ms(0), {3, 0, 0}, "robot_1"), costmap(at_ms(0), "robot_1"),
      obstacle(at_ms(1500), {}, "robot_1"), odometry(at_ms(1500), "robot_10"),
      navigation(at_ms(1500), "Robot_1"),
      // Kinds without a rule never link, whatever their robot.
      pose(at_ms(100)),
      MissionEvent::make(at_ms(200), kind::ResourceMetric{"robot_1", "cpu", 1, "%", {}, {}})};
  EXPECT_TRUE(links_of(events).empty());
}

TEST(CausalGraphTest, StrengthsFollowTheRules) {
  struct Case {
    const char* name;
    MissionEvent cause;
    MissionEvent effect;
    LinkType type;
    float strength;
  };
  const UtcTimestamp t0 = at_ms(0), t1 = at_ms(500);
  const Case cases[] = {
      {"no confidence", lidar(t0), obstacle(t1, {}), LinkType::kLidarDetectedObstacle, 0.7f},
      {"confidence kept", lidar(t0), obstacle(t1, 0.9f), LinkType::kLidarDetectedObstacle, 0.9f},
      {"above one", lidar(t0), obstacle(t1, 1.4f), LinkType::kLidarDetectedObstacle, 1.0f},
      {"below zero", lidar(t0), obstacle(t1, -0.2f), LinkType::kLidarDetectedObstacle, 0.0f},
      {"NaN kept", lidar(t0), obstacle(t1, kNaN), LinkType::kLidarDetectedObstacle, kNaN},
      {"magnitude 2 is not above 2", imu(t0, {2, 0, 0}), odometry(t1), LinkType::kImuCausedMotion,
       0.5f},
      {"magnitude 2.12", imu(t0, {1.5, 1.5, 0}), odometry(t1), LinkType::kImuCausedMotion, 0.9f},
      {"just above 2", imu(t0, {0, 0, std::nextafter(2.0, 3.0)}), odometry(t1),
       LinkType::kImuCausedMotion, 0.9f},
      {"negative components", imu(t0, {-3, 0, 0}), odometry(t1), LinkType::kImuCausedMotion, 0.9f},
      {"NaN magnitude", imu(t0, {std::nan(""), 0, 0}), odometry(t1), LinkType::kImuCausedMotion,
       0.5f},
      {"costmap", costmap(t0), navigation(t1), LinkType::kCostmapInfluencedNav, 0.6f},
      {"obstacle without confidence", obstacle(t0, {}), navigation(t1),
       LinkType::kObstacleTriggeredNav, 0.8f},
      {"obstacle above one", obstacle(t0, 1.4f), navigation(t1), LinkType::kObstacleTriggeredNav,
       1.0f},
      {"obstacle below zero", obstacle(t0, -0.2f), navigation(t1), LinkType::kObstacleTriggeredNav,
       0.0f},
      {"obstacle NaN", obstacle(t0, kNaN), navigation(t1), LinkType::kObstacleTriggeredNav, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CausalLink> links = links_of({c.cause, c.effect});
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].link_type, c.type);
    EXPECT_EQ(std::bit_cast<uint32_t>(links[0].strength), std::bit_cast<uint32_t>(c.strength));
    EXPECT_EQ(links[0].cause_index, 0u);
    EXPECT_EQ(links[0].effect_index, 1u);
    EXPECT_EQ(links[0].time_delta_ms, 500);
  }
}

TEST(CausalGraphTest, LinkTypeNames) {
  EXPECT_EQ(link_type_name(LinkType::kLidarDetectedObstacle), "lidar_detected_obstacle");
  EXPECT_EQ(link_type_name(LinkType::kImuCausedMotion), "imu_caused_motion");
  EXPECT_EQ(link_type_name(LinkType::kCostmapInfluencedNav), "costmap_influenced_nav");
  EXPECT_EQ(link_type_name(LinkType::kObstacleTriggeredNav), "obstacle_triggered_nav");
}

TEST(CausalGraphTest, LinksAreEffectMajorByCauseIndexWithBothIndexMaps) {
  // The obstacle (5) is earlier than the costmap (3); the costmap still comes first.
  const std::vector<MissionEvent> events = {
      lidar(at_ms(900)),          // 0
      pose(at_ms(0)),             // 1
      obstacle(at_ms(1000), {}),  // 2, caused by 0
      costmap(at_ms(1800)),       // 3
      imu(at_ms(0), {}),          // 4
      obstacle(at_ms(1200), {}),  // 5, caused by 0
      navigation(at_ms(2000)),    // 6, caused by 2, 3, 5
  };
  const std::vector<CausalLink> links = links_of(events);
  std::vector<std::pair<size_t, size_t>> pairs;
  for (const CausalLink& l : links) pairs.emplace_back(l.cause_index, l.effect_index);
  const std::vector<std::pair<size_t, size_t>> want = {{0, 2}, {0, 5}, {2, 6}, {3, 6}, {5, 6}};
  EXPECT_EQ(pairs, want);

  const CausalGraph graph = CausalGraphBuilder(events, 2000).build();
  std::vector<size_t> causes_of_navigation;
  for (const CausalLink* l : graph.get_direct_causes(6)) {
    causes_of_navigation.push_back(l->cause_index);
  }
  EXPECT_EQ(causes_of_navigation, (std::vector<size_t>{2, 3, 5}));
  EXPECT_EQ(graph.get_direct_causes(6)[0], &graph.links()[2]);
  EXPECT_EQ(std::vector<size_t>(graph.links_from(0).begin(), graph.links_from(0).end()),
            (std::vector<size_t>{0, 1}));
  EXPECT_EQ(std::vector<size_t>(graph.links_into(6).begin(), graph.links_into(6).end()),
            (std::vector<size_t>{2, 3, 4}));
  EXPECT_TRUE(graph.links_from(6).empty());
  EXPECT_TRUE(graph.links_into(0).empty());
  EXPECT_TRUE(graph.get_direct_causes(99).empty());
}

TEST(CausalGraphTest, DeltaIsTruncatedToWholeMilliseconds) {
  const std::vector<CausalLink> links =
      links_of({costmap(at_ns(0)), navigation(at_ns(1999 * kMilli + 900'000))});
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].time_delta_ms, 1999);
}

TEST(CausalGraphTest, SmallWindowIsRaisedForTheGraphOnly) {
  const std::vector<MissionEvent> events = {costmap(at_ms(0)), costmap(at_ms(950)),
                                            navigation(at_ms(1000))};
  const CausalGraph graph = CausalGraphBuilder(events, 50).build();
  EXPECT_EQ(graph.time_window_ms(), 100);
  ASSERT_EQ(links_of(events, 50).size(), 1u);
  EXPECT_EQ(graph.links()[0].cause_index, 1u);
  EXPECT_EQ(CausalGraphBuilder(events, 5000).build().time_window_ms(), 5000);
  // A negative window admits nothing.
  EXPECT_TRUE(links_of(events, -10).empty());
}

TEST(CausalGraphTest, UnsortedEventsLinkByTimeNotPosition) {
  const std::vector<MissionEvent> events = {
      navigation(at_ms(3000)),       // 0, caused by 3 and 4 (not 1: 2001 ms before)
      obstacle(at_ms(999), 0.5f),    // 1
      lidar(at_ms(2500)),            // 2, after the obstacle 1
      costmap(at_ms(1000)),          // 3
      obstacle(at_ms(2900), 0.95f),  // 4, caused by 2
      lidar(at_ms(500)),             // 5, causes 1
  };
  const std::vector<CausalLink> links = links_of(events);
  std::vector<std::pair<size_t, size_t>> pairs;
  for (const CausalLink& l : links) pairs.emplace_back(l.cause_index, l.effect_index);
  const std::vector<std::pair<size_t, size_t>> want = {{3, 0}, {4, 0}, {5, 1}, {2, 4}};
  EXPECT_EQ(pairs, want);
}

TEST(CauseFinderTest, FindsTheSameCausesWithOrWithoutSortedOrder) {
  const std::vector<MissionEvent> events = {costmap(at_ms(0)), obstacle(at_ms(0), {}),
                                            lidar(at_ms(10)), navigation(at_ms(20)),
                                            obstacle(at_ms(20), {})};
  for (bool sorted : {true, false}) {
    SCOPED_TRACE(sorted);
    const CauseFinder finder(events, 2000, sorted);
    std::vector<CausalLink> causes;
    finder.append_causes(3, causes);
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_EQ(causes[0].cause_index, 0u);
    EXPECT_EQ(causes[1].cause_index, 1u);
    EXPECT_TRUE(finder.has_cause(4));
    EXPECT_FALSE(finder.has_cause(1));
    EXPECT_FALSE(finder.has_cause(2));
  }
}

}  // namespace
}  // namespace vantorel::core
