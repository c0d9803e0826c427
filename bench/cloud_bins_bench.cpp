// The bearing bins of a cloud's points: the polynomial path against libm's atan2 on the same
// 20,000-point clouds, best of several runs.
#include <cstdio>
#include <random>
#include <vector>

#include "adapters/ros2/cloud_bins.h"
#include "bench_timing.h"

int main() {
  using namespace vantorel::adapters::ros2;
  constexpr size_t kBins = 360, kPoints = 20'000, kClouds = 100;
  std::mt19937_64 random(3);
  std::uniform_real_distribution<float> coordinate(-30.0f, 30.0f);
  std::vector<float> xs(kPoints), ys(kPoints);
  for (size_t i = 0; i < kPoints; ++i) xs[i] = coordinate(random), ys[i] = coordinate(random);

  auto run = [&](auto bin_of) {
    size_t total = 0;
    for (size_t cloud = 0; cloud < kClouds; ++cloud) {
      for (size_t i = 0; i < kPoints; ++i) total += bin_of(double{xs[i]}, double{ys[i]}, kBins);
    }
    vantorel::bench::keep(total);
  };
  const double exact = vantorel::bench::best_seconds(5, [&] { run(exact_bearing_bin); });
  const double fast = vantorel::bench::best_seconds(5, [&] { run(bearing_bin); });
  std::vector<double> dx(xs.begin(), xs.end()), dy(ys.begin(), ys.end()), scratch(kPoints);
  std::vector<size_t> out(kPoints);
  const double batched = vantorel::bench::best_seconds(5, [&] {
    size_t total = 0;
    for (size_t cloud = 0; cloud < kClouds; ++cloud) {
      bearing_bins(dx.data(), dy.data(), kPoints, kBins, scratch.data(), out.data());
      total += out[cloud];
    }
    vantorel::bench::keep(total);
  });
  const double points = static_cast<double>(kPoints * kClouds);
  std::printf("atan2 bins       %6.1f ns/point\n", exact / points * 1e9);
  std::printf("polynomial bins  %6.1f ns/point\n", fast / points * 1e9);
  std::printf("batched bins     %6.1f ns/point\n", batched / points * 1e9);
  std::printf("atan2 / polynomial: %.2f, atan2 / batched: %.2f (target >= 2)\n", exact / fast,
              exact / batched);
}
