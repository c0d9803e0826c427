// The bearing bin of a cloud point: floor((atan2(y, x) + pi) x bins / 2pi), clamped to the
// last bin. A polynomial arctangent (error below 4e-8 rad, 2e-6 of a one-degree bin) decides
// every point that is not within kEdgeMargin of a bin edge; the few that are take libm's
// atan2, so the bin is always the one the plain formula gives, at a fraction of its cost.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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
  const double t2 = t * t;
  double sum = -0.0040540580;
  sum = sum * t2 + 0.0218612288;
  sum = sum * t2 - 0.0559098861;
  sum = sum * t2 + 0.0964200441;
  sum = sum * t2 - 0.1390853351;
  sum = sum * t2 + 0.1994653599;
  sum = sum * t2 - 0.3332985605;
  sum = sum * t2 + 0.9999993329;
  return t * sum;
}

inline constexpr double kEdgeMargin = 1e-4;  // in bins; 50 times the polynomial's error

// The bin position (angle + pi) x bins / 2pi, within 3e-6 of a bin of the exact one.
inline double bearing_position(double x, double y, size_t bins) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  double angle = unit_arctangent(std::min(ax, ay) / std::max(ax, ay));
  // Folded into the quadrant by exact arithmetic rather than branches, so that the loop over a
  // block of points vectorises: a cloud's octants come in no predictable order.
  const double steep = ay > ax ? 1.0 : 0.0;
  angle = steep * (std::numbers::pi / 2) + (1 - 2 * steep) * angle;
  // x < 0 rather than its sign bit (which keeps the loop from vectorising): a point at x = -0
  // is steep, and pi - pi/2 is pi/2 exactly.
  const double west = x < 0 ? 1.0 : 0.0;
  angle = west * std::numbers::pi + (1 - 2 * west) * angle;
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

// On x86-64 with GCC, bearing_bins comes in two builds, the one the processor runs chosen when
// the program loads: with AVX2 (four doubles a step, 1.6 times the speed), and without. The
// steps are the same operations, rounded alike (AVX2 brings no fused multiply-add), so both
// give the same bins.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VANTOREL_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VANTOREL_WIDE_VECTORS
#endif

// bearing_bin of n points: their bins computed in loops the compiler vectorises, then the few
// points near an edge again with libm. positions: scratch of n values.
VANTOREL_WIDE_VECTORS inline void bearing_bins(const double* xs, const double* ys, size_t n,
                                               size_t bins, double* positions, size_t* out) {
  for (size_t i = 0; i < n; ++i) positions[i] = bearing_position(xs[i], ys[i], bins);
  // Positions lie in [0, bins] give or take the polynomial's error: truncation is their floor,
  // and one a hair below 0 is near an edge anyway.
  const auto last = static_cast<int32_t>(bins - 1);
  int32_t near_edges = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto whole = static_cast<int32_t>(positions[i]);
    const double fraction = positions[i] - whole;
    near_edges |= (fraction < kEdgeMargin) | (fraction > 1 - kEdgeMargin);
    out[i] = static_cast<size_t>(std::min(std::max(whole, 0), last));
  }
  if (near_edges == 0) return;
  for (size_t i = 0; i < n; ++i) {
    const double fraction = positions[i] - static_cast<int32_t>(positions[i]);
    if (fraction < kEdgeMargin || fraction > 1 - kEdgeMargin) {
      out[i] = exact_bearing_bin(xs[i], ys[i], bins);
    }
  }
}

}  // namespace vantorel::adapters::ros2
