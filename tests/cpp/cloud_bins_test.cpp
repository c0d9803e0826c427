#include "adapters/ros2/cloud_bins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace vantorel::adapters::ros2 {
namespace {

constexpr size_t kBins = 360;

// The batched bins of every point equal the plain formula's, a point at a time.
void expect_batched_bins_exact(const std::vector<double>& xs, const std::vector<double>& ys) {
  std::vector<double> positions(xs.size());
  std::vector<size_t> bins(xs.size());
  bearing_bins(xs.data(), ys.data(), xs.size(), kBins, positions.data(), bins.data());
  for (size_t i = 0; i < xs.size(); ++i) {
    ASSERT_EQ(bins[i], exact_bearing_bin(xs[i], ys[i], kBins)) << xs[i] << ", " << ys[i];
  }
}

// Every edge, at several radii, exactly on it as doubles round it and a few ulps to each side.
TEST(BearingBin, EqualsThePlainFormulaOnAndBesideEveryEdge) {
  const double radii[] = {1e-3, 0.37, 1.0, 12.5, 250.0, 1e6};
  std::vector<double> xs, ys;
  for (size_t edge = 0; edge <= kBins; ++edge) {
    const double angle = -std::numbers::pi + 2 * std::numbers::pi * static_cast<double>(edge) /
                                                 static_cast<double>(kBins);
    for (double radius : radii) {
      double x = radius * std::cos(angle), y = radius * std::sin(angle);
      for (int step = 0; step < 4; ++step) {
        x = std::nextafter(x, 0.0);
        y = std::nextafter(y, step % 2 ? 1e9 : -1e9);
      }
      for (int step = 0; step < 8; ++step) {
        ASSERT_EQ(bearing_bin(x, y, kBins), exact_bearing_bin(x, y, kBins))
            << "edge " << edge << " radius " << radius << " x " << x << " y " << y;
        xs.push_back(x);
        ys.push_back(y);
        x = std::nextafter(x, step % 2 ? 1e9 : -1e9);
        y = std::nextafter(y, step % 3 ? 1e9 : -1e9);
      }
    }
  }
  expect_batched_bins_exact(xs, ys);
}

TEST(BearingBin, EqualsThePlainFormulaOnAxesDiagonalsAndSignedZeros) {
  const double zero = 0.0, tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max() / 4;
  const double values[] = {-big, -3.0, -1.0, -tiny, -zero, zero, tiny, 1.0, 3.0, big};
  std::vector<double> xs, ys;
  for (double x : values) {
    for (double y : values) {
      if (x == 0 && y == 0) continue;
      EXPECT_EQ(bearing_bin(x, y, kBins), exact_bearing_bin(x, y, kBins)) << x << ", " << y;
      xs.push_back(x);
      ys.push_back(y);
    }
  }
  expect_batched_bins_exact(xs, ys);
}

TEST(BearingBin, EqualsThePlainFormulaOnRandomPointsInEveryOctant) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> coordinate(-40.0, 40.0);
  std::uniform_real_distribution<float> narrow(-2.0f, 2.0f);  // float clouds, as drivers write
  for (int i = 0; i < 2'000'000; ++i) {
    const double x = i % 2 ? coordinate(random) : static_cast<double>(narrow(random));
    const double y = i % 2 ? coordinate(random) : static_cast<double>(narrow(random));
    if (x == 0 && y == 0) continue;
    ASSERT_EQ(bearing_bin(x, y, kBins), exact_bearing_bin(x, y, kBins)) << x << ", " << y;
  }
}

}  // namespace
}  // namespace vantorel::adapters::ros2
