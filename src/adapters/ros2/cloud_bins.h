// The bearing bin of a cloud point: floor((atan2(y, x) + pi) x bins / 2pi), clamped to the
// last bin. A polynomial arctangent (error below 4e-8 rad, 2e-6 of a one-degree bin) decides
// every point that is not within kEdgeMargin of a bin edge; the few that are take libm's
// atan2, so the bin is always the one the plain formula gives, at a fraction of its cost.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace vantorel::adapters::ros2 {

// The plain formula; the reference the fast path must equal.
inline size_t exact_bearing_bin(double x, double y, size_t bins) {
  const double per_radian = static_cast<double>(bins) / (2 * std::numbers::pi);
  const double bin = std::floor((std::atan2(y, x) + std::numbers::pi) * per_radian);
  return std::min(static_cast<size_t>(std::max(bin, 0.0)), bins - 1);
}

// atan(t) for t in [0, 1].
inline double unit_arctangent(double t) {
  constexpr double kCoefficients[] = {-0.0040540580, 0.0218612288, -0.0559098861, 0.0964200441,
                                      -0.1390853351, 0.1994653599, -0.3332985605, 0.9999993329};
  const double t2 = t * t;
  double sum = 0;
  for (double c : kCoefficients) sum = sum * t2 + c;
  return t * sum;
}

inline constexpr double kEdgeMargin = 1e-4;  // in bins; 50 times the polynomial's error

// The bin position (angle + pi) x bins / 2pi, within 3e-6 of a bin of the exact one.
inline double bearing_position(double x, double y, size_t bins) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  // Selects rather than branches: a cloud's quadrants come in no predictable order.
  const bool steep = ay > ax;
  double angle = unit_arctangent((steep ? ax : ay) / (steep ? ay : ax));
  angle = steep ? std::numbers::pi / 2 - angle : angle;
  angle = std::signbit(x) ? std::numbers::pi - angle : angle;
  angle = std::copysign(angle, y);
  const double per_radian = static_cast<double>(bins) / (2 * std::numbers::pi);
  return (angle + std::numbers::pi) * per_radian;
}

// x, y finite and not both zero.
inline size_t bearing_bin(double x, double y, size_t bins) {
  const double position = bearing_position(x, y, bins);
  const double bin = std::floor(position);
  if (position - bin < kEdgeMargin || bin + 1 - position < kEdgeMargin) {
    return exact_bearing_bin(x, y, bins);
  }
  return std::min(static_cast<size_t>(std::max(bin, 0.0)), bins - 1);
}

// bearing_bin of n points, their positions computed first in a loop the compiler vectorises.
// positions: scratch of n values.
inline void bearing_bins(const double* xs, const double* ys, size_t n, size_t bins,
                         double* positions, size_t* out) {
  for (size_t i = 0; i < n; ++i) positions[i] = bearing_position(xs[i], ys[i], bins);
  for (size_t i = 0; i < n; ++i) {
    const double bin = std::floor(positions[i]);
    out[i] = positions[i] - bin < kEdgeMargin || bin + 1 - positions[i] < kEdgeMargin
                 ? exact_bearing_bin(xs[i], ys[i], bins)
                 : std::min(static_cast<size_t>(std::max(bin, 0.0)), bins - 1);
  }
}

}  // namespace vantorel::adapters::ros2
