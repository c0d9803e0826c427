#include "adapters/ros2/message_decoders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

#include "adapters/ros2/cdr.h"
#include "adapters/ros2/cloud_bins.h"
#include "core/number_format.h"

namespace vantorel::adapters::ros2 {
namespace {

using cdr::Primitive;

// Reads fields in order and keeps the first failure; later reads give zeros and empty texts
// and are never used, since the message then decodes to that error.
class Fields {
 public:
  explicit Fields(cdr::Cursor cursor) : cursor_(cursor) {}

  bool ok() const { return !error_; }
  bool little_endian() const { return cursor_.little_endian(); }

  template <Primitive T>
  T get() {
    return keep(cursor_.read<T>(), T{});
  }
  bool get_bool() { return keep(cursor_.read_bool(), false); }
  template <Primitive T>
  void skip(size_t count = 1) {
    keep(cursor_.skip<T>(count));
  }
  template <Primitive T, size_t N>
  std::array<T, N> array() {
    std::array<T, N> out{};
    keep(cursor_.read_array(std::span<T>(out)));
    return out;
  }
  std::string text() { return keep(cursor_.read_string(), std::string()); }
  std::string_view text_view() { return keep(cursor_.read_string_view(), std::string_view()); }
  void skip_text() { keep(cursor_.skip_string()); }
  uint32_t count(size_t min_element_size, std::string_view what) {
    return keep(cursor_.read_count(min_element_size, what), 0u);
  }
  template <Primitive T>
  std::vector<T> sequence() {
    return keep(cursor_.read_sequence<T>(), std::vector<T>());
  }
  template <Primitive T>
  void skip_sequence() {
    keep(cursor_.skip_sequence<T>());
  }
  std::span<const std::byte> bytes() {
    return keep(cursor_.read_byte_sequence(), std::span<const std::byte>());
  }

  void fail(std::string reason) {
    if (!error_) error_ = DecodeError{std::move(reason)};
  }

  size_t position() const { return cursor_.position(); }
  size_t size() const { return cursor_.size(); }

  // The decoded value of a message read only up to here, or the first failure.
  std::expected<Decoded, DecodeError> result_of_prefix(Decoded value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

  // The decoded value, or the first failure; the message must end where its fields do.
  std::expected<Decoded, DecodeError> result(Decoded value) {
    if (error_) return std::unexpected(std::move(*error_));
    if (auto end = cursor_.finish(); !end) return std::unexpected(DecodeError{end.error().reason});
    return value;
  }

  // ---- Common message parts ----

  // std_msgs/Header: the stamp is skipped, the frame kept.
  std::string header() {
    skip_time();
    return text();
  }
  void skip_header() {
    skip_time();
    skip_text();
  }
  void skip_time() {
    skip<int32_t>();
    skip<uint32_t>();
  }
  // geometry_msgs/Pose: a point, then a quaternion (x, y, z, w).
  core::Pose pose() {
    const auto v = array<double, 7>();
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
  }
  core::Triple vector3() { return array<double, 3>(); }

 private:
  template <class T>
  T keep(cdr::Result<T>&& read, T fallback) {
    if (error_) return fallback;
    if (!read) {
      error_ = DecodeError{std::move(read.error().reason)};
      return fallback;
    }
    return std::move(*read);
  }
  void keep(cdr::Result<void>&& read) {
    if (!error_ && !read) error_ = DecodeError{std::move(read.error().reason)};
  }

  cdr::Cursor cursor_;
  std::optional<DecodeError> error_;
};

// Smallest encoded sizes of the elements of sequences of structures, for the count checks.
constexpr size_t kMinStampedPoseSize = 8 + 4 + 7 * 8;  // stamp, empty frame, pose
constexpr size_t kMinPointFieldSize = 4 + 4 + 1 + 4;   // name, offset, datatype, count
constexpr size_t kMinDiagnosticStatusSize = 1 + 3 * 4 + 4;
constexpr size_t kMinKeyValueSize = 2 * 4;
constexpr size_t kMinTransformSize = 8 + 4 + 4 + 7 * 8;  // stamp, two empty frames, transform

std::expected<Decoded, DecodeError> decode_laser_scan(Fields& f) {
  core::kind::LidarScan scan;
  core::LidarData& d = scan.data;
  d.frame_id = f.header();
  d.min_angle = f.get<float>();
  d.max_angle = f.get<float>();
  d.angle_increment = f.get<float>();
  f.skip<float>(2);  // time_increment, scan_time
  d.range_min = f.get<float>();
  d.range_max = f.get<float>();
  d.ranges = f.sequence<float>();
  std::vector<float> intensities = f.sequence<float>();
  if (!intensities.empty()) d.intensities = std::move(intensities);
  return f.result(core::EventBody(std::move(scan)));
}

// ---- Point clouds projected onto a planar scan ----

constexpr size_t kCloudBins = 360;
constexpr uint8_t kFloat32 = 7;
constexpr uint8_t kFloat64 = 8;

struct Coordinate {
  uint32_t offset = 0;
  uint8_t datatype = 0;
  bool found = false;

  uint64_t end() const { return uint64_t{offset} + (datatype == kFloat64 ? 8 : 4); }
};

double read_coordinate(const std::byte* point, const Coordinate& c, bool swap) {
  if (c.datatype == kFloat32) {
    uint32_t bits;
    std::memcpy(&bits, point + c.offset, 4);
    if (swap) bits = std::byteswap(bits);
    return std::bit_cast<float>(bits);
  }
  uint64_t bits;
  std::memcpy(&bits, point + c.offset, 8);
  if (swap) bits = std::byteswap(bits);
  return std::bit_cast<double>(bits);
}

std::expected<Decoded, DecodeError> decode_point_cloud(Fields& f, const DecodeOptions& options) {
  std::string frame_id = f.header();
  const uint32_t height = f.get<uint32_t>();
  const uint32_t width = f.get<uint32_t>();
  std::array<Coordinate, 3> xyz;
  constexpr std::array<std::string_view, 3> kNames = {"x", "y", "z"};
  const uint32_t field_count = f.count(kMinPointFieldSize, "point fields");
  for (uint32_t i = 0; i < field_count && f.ok(); ++i) {
    const std::string_view name = f.text_view();
    const uint32_t offset = f.get<uint32_t>();
    const uint8_t datatype = f.get<uint8_t>();
    f.skip<uint32_t>();  // count
    for (size_t axis = 0; axis < 3; ++axis) {
      if (name != kNames[axis] || xyz[axis].found) continue;
      if (datatype != kFloat32 && datatype != kFloat64) {
        f.fail("point field " + cdr::valid_utf8(name) + " has datatype " +
               std::to_string(datatype) + ", not FLOAT32 or FLOAT64");
      }
      xyz[axis] = {offset, datatype, true};
    }
  }
  const bool big_endian = f.get_bool();
  const uint32_t point_step = f.get<uint32_t>();
  const uint32_t row_step = f.get<uint32_t>();
  std::span<const std::byte> data = f.bytes();
  if (data.empty()) data = options.cloud_data;
  f.get_bool();  // is_dense
  if (!f.ok()) return f.result({});
  for (size_t axis = 0; axis < 3; ++axis) {
    if (!xyz[axis].found) f.fail("point cloud has no " + std::string(kNames[axis]) + " field");
  }
  if (!f.ok()) return f.result({});

  const uint64_t fields_end = std::max({xyz[0].end(), xyz[1].end(), xyz[2].end()});
  const uint64_t points = uint64_t{height} * width;
  if (points != 0) {
    // Rows may be padded but never overlap, so the points cost what their bytes do.
    const uint64_t row_bytes = uint64_t{width} * point_step;
    const uint64_t last_row = uint64_t{height - 1} * row_step;
    const uint64_t last_point = uint64_t{width - 1} * point_step;
    if (fields_end > point_step) {
      f.fail("point_step " + std::to_string(point_step) + " is smaller than the x, y, z fields (" +
             std::to_string(fields_end) + " bytes)");
    } else if (height > 1 && row_step < row_bytes) {
      f.fail("row_step " + std::to_string(row_step) + " is smaller than width " +
             std::to_string(width) + " × point_step " + std::to_string(point_step));
    } else if (last_row > data.size() || last_point > data.size() ||
               last_row + last_point + fields_end > data.size()) {
      f.fail("point cloud of " + std::to_string(height) + "×" + std::to_string(width) +
             " points needs more than its " + std::to_string(data.size()) + " data bytes");
    }
  }
  if (!f.ok()) return f.result({});

  core::kind::LidarScan scan;
  core::LidarData& d = scan.data;
  d.frame_id = std::move(frame_id);
  // Bins without a point read +inf: never the minimum a collision check takes while any bin
  // holds a point, and never mistaken for an obstacle.
  d.ranges.assign(kCloudBins, std::numeric_limits<float>::infinity());
  const bool swap = big_endian != (std::endian::native == std::endian::big);
  const double min_z = options.cloud_min_z, max_z = options.cloud_max_z;
  // Points are binned in blocks, so that their bearings are computed in one vectorised loop.
  constexpr size_t kBlock = 256;
  std::array<double, kBlock> block_x, block_y, block_position;
  std::array<float, kBlock> block_range;
  std::array<size_t, kBlock> block_bin;
  size_t held = 0;
  const auto flush = [&] {
    bearing_bins(block_x.data(), block_y.data(), held, kCloudBins, block_position.data(),
                 block_bin.data());
    for (size_t i = 0; i < held; ++i) {
      d.ranges[block_bin[i]] = std::min(d.ranges[block_bin[i]], block_range[i]);
    }
    held = 0;
  };
  // Most drivers write native-order float32 coordinates; that case reads them without asking
  // each point for its type and byte order.
  const bool native_floats = !swap && xyz[0].datatype == kFloat32 && xyz[1].datatype == kFloat32 &&
                             xyz[2].datatype == kFloat32;
  const auto read_float = [](const std::byte* at) {
    float value;
    std::memcpy(&value, at, sizeof value);
    return double{value};
  };
  const auto coordinate = [&](const std::byte* point, size_t axis) {
    return native_floats ? read_float(point + xyz[axis].offset)
                         : read_coordinate(point, xyz[axis], swap);
  };
  for (uint64_t row = 0; row < (points == 0 ? 0 : height); ++row) {
    const std::byte* point = data.data() + row * row_step;
    for (uint32_t column = 0; column < width; ++column, point += point_step) {
      const double z = coordinate(point, 2);
      if (!(z >= min_z && z <= max_z)) continue;
      const double x = coordinate(point, 0);
      const double y = coordinate(point, 1);
      const double range = std::sqrt(x * x + y * y);
      // Points without a bearing (no-return markers at the origin), non-finite ones and those
      // beyond what a float range holds.
      if (!(range > 0 && range <= std::numeric_limits<float>::max())) continue;
      block_x[held] = x;
      block_y[held] = y;
      block_range[held] = static_cast<float>(range);
      if (++held == kBlock) flush();
    }
  }
  flush();
  const double increment = 2 * std::numbers::pi / static_cast<double>(kCloudBins);
  d.min_angle = static_cast<float>(-std::numbers::pi);
  d.angle_increment = static_cast<float>(increment);
  d.max_angle = static_cast<float>(-std::numbers::pi + increment * (kCloudBins - 1));
  d.range_min = 0;
  d.range_max = 0;
  for (float range : d.ranges) {
    if (std::isfinite(range)) d.range_max = std::max(d.range_max, range);
  }
  return f.result(core::EventBody(std::move(scan)));
}

std::expected<Decoded, DecodeError> decode_imu(Fields& f) {
  core::kind::IMUData imu;
  core::IMUData& d = imu.data;
  d.frame_id = f.header();
  const auto orientation = f.array<double, 4>();
  const auto orientation_covariance = f.array<double, 9>();
  d.angular_velocity = f.vector3();
  f.skip<double>(9);
  d.linear_acceleration = f.vector3();
  f.skip<double>(9);
  // The message's own convention: a covariance starting with -1 means "no orientation".
  if (orientation_covariance[0] != -1.0) d.orientation = orientation;
  return f.result(core::EventBody(std::move(imu)));
}

std::expected<Decoded, DecodeError> decode_odometry(Fields& f) {
  core::kind::OdometryUpdate odometry;
  core::Odometry& d = odometry.data;
  d.frame_id = f.header();
  d.child_frame_id = f.text();
  d.pose = f.pose();
  f.skip<double>(36);
  d.twist_linear = f.vector3();
  d.twist_angular = f.vector3();
  f.skip<double>(36);
  return f.result(core::EventBody(std::move(odometry)));
}

std::expected<Decoded, DecodeError> decode_pose_stamped(Fields& f) {
  FramedPose framed;
  framed.frame_id = f.header();
  framed.pose.pose = f.pose();
  return f.result(std::move(framed));
}

// 1 / (1 + √(σxx + σyy)): below 0.5 once the position's standard deviation passes 1 m. A
// negative or NaN variance is no estimate at all, so the pose gets no confidence.
std::optional<float> position_confidence(double variance_x, double variance_y) {
  if (!(variance_x >= 0) || !(variance_y >= 0)) return std::nullopt;
  return static_cast<float>(1.0 / (1.0 + std::sqrt(variance_x + variance_y)));
}

std::expected<Decoded, DecodeError> decode_pose_with_covariance(Fields& f) {
  FramedPose framed;
  framed.frame_id = f.header();
  framed.pose.pose = f.pose();
  const auto covariance = f.array<double, 36>();
  framed.pose.confidence = position_confidence(covariance[0], covariance[7]);
  return f.result(std::move(framed));
}

// Occupancy 0..100 to bytes: v ↦ round(v × 255 / 100), so that the cells above 50 % are the
// ones above 128 (50 ↦ 128, 51 ↦ 130). Unknown (-1) and values outside 0..100 become 0.
constexpr std::array<uint8_t, 256> kOccupancyBytes = [] {
  std::array<uint8_t, 256> table{};
  for (int v = 0; v <= 100; ++v)
    table[static_cast<size_t>(v)] = static_cast<uint8_t>((v * 255 + 50) / 100);
  return table;
}();

core::Bytes cells(std::span<const std::byte> data, const std::array<uint8_t, 256>& table) {
  core::Bytes out(data.size());
  for (size_t i = 0; i < data.size(); ++i) out[i] = table[static_cast<uint8_t>(data[i])];
  return out;
}

// The grid's geometry, then one cell per byte through `table`; the cells must fill the grid.
void read_grid(Fields& f, core::Costmap& grid, const std::array<uint8_t, 256>& table) {
  grid.resolution = f.get<float>();
  grid.width = f.get<uint32_t>();
  grid.height = f.get<uint32_t>();
  grid.origin = f.pose();
  const std::span<const std::byte> data = f.bytes();
  if (!f.ok()) return;
  if (uint64_t{grid.width} * grid.height != data.size()) {
    f.fail("grid of " + std::to_string(grid.width) + "×" + std::to_string(grid.height) + " has " +
           std::to_string(data.size()) + " cells");
    return;
  }
  grid.data = cells(data, table);
}

std::expected<Decoded, DecodeError> decode_occupancy_grid(Fields& f) {
  core::kind::CostmapUpdate update;
  core::Costmap& d = update.data;
  d.frame_id = f.header();
  f.skip_time();  // map_load_time
  read_grid(f, d, kOccupancyBytes);
  return f.result(core::EventBody(std::move(update)));
}

// Costs stay as they are (lethal 254 and inscribed 253 are above 128, and so is every cost
// from 129 up, where the cell is more likely in collision than not); "no information" (255)
// becomes 0, like an unknown occupancy.
constexpr std::array<uint8_t, 256> kCostBytes = [] {
  std::array<uint8_t, 256> table{};
  for (size_t v = 0; v < 255; ++v) table[v] = static_cast<uint8_t>(v);
  return table;
}();

std::expected<Decoded, DecodeError> decode_nav2_costmap(Fields& f) {
  core::kind::CostmapUpdate update;
  core::Costmap& d = update.data;
  d.frame_id = f.header();
  f.skip_time();  // map_load_time
  f.skip_time();  // update_time
  f.skip_text();  // layer
  read_grid(f, d, kCostBytes);
  return f.result(core::EventBody(std::move(update)));
}

std::expected<Decoded, DecodeError> decode_image(Fields& f, uint64_t stored_size) {
  core::kind::CameraFrame frame;
  core::CameraFrame& d = frame.data;
  d.frame_id = f.header();
  d.height = f.get<uint32_t>();
  d.width = f.get<uint32_t>();
  d.encoding = f.text();
  f.get_bool();        // is_bigendian
  f.skip<uint32_t>();  // step
  if (stored_size > f.size()) {
    // Only the start of the message was read: the pixels' count must fit the stored message.
    const uint32_t pixels = f.get<uint32_t>();
    if (f.ok() && f.position() + pixels > stored_size) {
      f.fail("the image's " + std::to_string(pixels) + " pixel bytes run past its " +
             std::to_string(stored_size) + "-byte message");
    }
    return f.result_of_prefix(core::EventBody(std::move(frame)));
  }
  f.skip_sequence<uint8_t>();  // the pixels
  return f.result(core::EventBody(std::move(frame)));
}

uint32_t big_endian_u16(std::span<const std::byte> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) << 8 | static_cast<uint32_t>(bytes[at + 1]);
}

struct ImageSize {
  uint32_t width = 0, height = 0;
};

// The size a PNG or JPEG file states in its header, read without decoding a pixel: PNG's IHDR
// chunk, or the first JPEG start-of-frame segment, reached by skipping segments by length.
ImageSize compressed_image_size(std::span<const std::byte> image) {
  constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(image[at]); };
  if (image.size() >= 24 && std::memcmp(image.data(), kPngSignature, 8) == 0 &&
      std::memcmp(image.data() + 12, "IHDR", 4) == 0) {
    const auto u32 = [&](size_t at) {
      return big_endian_u16(image, at) << 16 | big_endian_u16(image, at + 2);
    };
    return {u32(16), u32(20)};
  }
  if (image.size() < 4 || byte(0) != 0xff || byte(1) != 0xd8) return {};
  size_t at = 2;
  while (at + 4 <= image.size()) {
    if (byte(at) != 0xff) return {};
    const uint8_t marker = byte(at + 1);
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    const size_t length = big_endian_u16(image, at + 2);
    const bool start_of_frame =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (start_of_frame) {
      if (length < 7 || at + 9 > image.size()) return {};
      return {big_endian_u16(image, at + 7), big_endian_u16(image, at + 5)};
    }
    if (marker == 0xda || marker == 0xd9 || length < 2) return {};  // scan data, end: no frame
    at += 2 + length;
  }
  return {};
}

std::expected<Decoded, DecodeError> decode_compressed_image(Fields& f) {
  core::kind::CameraFrame frame;
  core::CameraFrame& d = frame.data;
  d.frame_id = f.header();
  d.encoding = f.text();  // "jpeg", "png", ...
  const ImageSize size = compressed_image_size(f.bytes());
  d.width = size.width;
  d.height = size.height;
  return f.result(core::EventBody(std::move(frame)));
}

std::expected<Decoded, DecodeError> decode_path(Fields& f) {
  f.skip_header();
  const uint32_t count = f.count(kMinStampedPoseSize, "poses");
  double length = 0;
  core::Pose previous;
  for (uint32_t i = 0; i < count && f.ok(); ++i) {
    f.skip_header();
    const core::Pose pose = f.pose();
    if (i > 0) {
      length += std::hypot(pose.x - previous.x, pose.y - previous.y, pose.z - previous.z);
    }
    previous = pose;
  }
  core::kind::NavigationDecision decision;
  decision.decision_type = "path";
  std::string rationale = std::to_string(count) + (count == 1 ? " pose over " : " poses over ");
  core::number::append_fixed(rationale, length, 2);
  rationale += " m";
  decision.rationale = std::move(rationale);
  return f.result(core::EventBody(std::move(decision)));
}

std::expected<Decoded, DecodeError> decode_nav_sat_fix(Fields& f) {
  core::GnssFix fix;
  f.skip_header();
  fix.status = f.get<int8_t>();
  f.skip<uint16_t>();  // service
  fix.latitude = f.get<double>();
  fix.longitude = f.get<double>();
  fix.altitude = f.get<double>();
  f.skip<double>(9);
  f.skip<uint8_t>();  // position_covariance_type
  return f.result(fix);
}

std::expected<Decoded, DecodeError> decode_log(Fields& f) {
  core::LogEntry entry;
  f.skip_time();
  entry.level = f.get<uint8_t>();
  entry.node = f.text();
  entry.message = f.text();
  f.skip_text();       // file
  f.skip_text();       // function
  f.skip<uint32_t>();  // line
  return f.result(std::move(entry));
}

std::expected<Decoded, DecodeError> decode_diagnostic_array(Fields& f) {
  f.skip_header();
  std::vector<core::DiagnosticStatus> statuses;
  const uint32_t count = f.count(kMinDiagnosticStatusSize, "diagnostic statuses");
  statuses.reserve(count);
  for (uint32_t i = 0; i < count && f.ok(); ++i) {
    core::DiagnosticStatus& status = statuses.emplace_back();
    status.level = f.get<uint8_t>();
    status.name = f.text();
    status.message = f.text();
    status.hardware_id = f.text();
    const uint32_t values = f.count(kMinKeyValueSize, "diagnostic key/values");
    for (uint32_t k = 0; k < values && f.ok(); ++k) {
      f.skip_text();
      f.skip_text();
    }
  }
  return f.result(std::move(statuses));
}

// geometry_msgs/Twist: linear, then angular; only the planar parts are kept.
core::VelocityCommand twist(Fields& f) {
  core::VelocityCommand command;
  const core::Triple linear = f.vector3();
  const core::Triple angular = f.vector3();
  command.linear_x = linear[0];
  command.linear_y = linear[1];
  command.angular_z = angular[2];
  return command;
}

std::expected<Decoded, DecodeError> decode_twist(Fields& f) { return f.result(twist(f)); }

std::expected<Decoded, DecodeError> decode_twist_stamped(Fields& f) {
  f.skip_header();
  return f.result(twist(f));
}

std::expected<Decoded, DecodeError> decode_battery_state(Fields& f) {
  core::BatteryReading battery;
  f.skip_header();
  battery.voltage = f.get<float>();
  f.skip<float>(5);  // temperature, current, charge, capacity, design_capacity
  battery.percentage = f.get<float>();
  battery.power_supply_status = f.get<uint8_t>();
  battery.power_supply_health = f.get<uint8_t>();
  f.skip<uint8_t>();  // power_supply_technology
  battery.present = f.get_bool();
  f.skip_sequence<float>();  // cell_voltage
  f.skip_sequence<float>();  // cell_temperature
  f.skip_text();             // location
  f.skip_text();             // serial_number
  // Some drivers state the charge out of 100; a fraction never exceeds 1.
  if (battery.percentage > 1.0f && battery.percentage <= 100.0f) battery.percentage /= 100.0f;
  if (!(battery.percentage >= 0.0f && battery.percentage <= 1.0f)) {
    battery.percentage = std::numeric_limits<float>::quiet_NaN();
  }
  if (!(battery.voltage > 0.0f) || !std::isfinite(battery.voltage)) {
    battery.voltage = std::numeric_limits<float>::quiet_NaN();
  }
  return f.result(battery);
}

std::expected<Decoded, DecodeError> decode_tf_message(Fields& f) {
  std::vector<core::FrameTransform> transforms;
  const uint32_t count = f.count(kMinTransformSize, "transforms");
  for (uint32_t i = 0; i < count && f.ok(); ++i) {
    std::string parent = f.header();
    std::string child = f.text();
    const auto v = f.array<double, 7>();
    if (!f.ok() || !core::is_map_frame(parent)) continue;
    transforms.push_back({.time_ns = 0,
                          .parent = std::move(parent),
                          .child = std::move(child),
                          .x = v[0],
                          .y = v[1],
                          .z = v[2],
                          .qx = v[3],
                          .qy = v[4],
                          .qz = v[5],
                          .qw = v[6]});
  }
  return f.result(std::move(transforms));
}

struct NamedType {
  std::string_view package;
  std::string_view name;
  MessageType type;
};

constexpr NamedType kTypes[] = {
    {"sensor_msgs", "LaserScan", MessageType::kLaserScan},
    {"sensor_msgs", "PointCloud2", MessageType::kPointCloud2},
    {"sensor_msgs", "Imu", MessageType::kImu},
    {"nav_msgs", "Odometry", MessageType::kOdometry},
    {"geometry_msgs", "PoseStamped", MessageType::kPoseStamped},
    {"geometry_msgs", "PoseWithCovarianceStamped", MessageType::kPoseWithCovarianceStamped},
    {"nav_msgs", "OccupancyGrid", MessageType::kOccupancyGrid},
    {"nav2_msgs", "Costmap", MessageType::kNav2Costmap},
    {"sensor_msgs", "Image", MessageType::kImage},
    {"sensor_msgs", "CompressedImage", MessageType::kCompressedImage},
    {"nav_msgs", "Path", MessageType::kPath},
    {"sensor_msgs", "NavSatFix", MessageType::kNavSatFix},
    {"rcl_interfaces", "Log", MessageType::kLog},
    {"diagnostic_msgs", "DiagnosticArray", MessageType::kDiagnosticArray},
    {"geometry_msgs", "Twist", MessageType::kTwist},
    {"geometry_msgs", "TwistStamped", MessageType::kTwistStamped},
    {"sensor_msgs", "BatteryState", MessageType::kBatteryState},
    {"tf2_msgs", "TFMessage", MessageType::kTFMessage},
};

}  // namespace

MessageType message_type(std::string_view type_name) {
  const size_t first = type_name.find('/');
  if (first == std::string_view::npos) return MessageType::kUnknown;
  const std::string_view package = type_name.substr(0, first);
  std::string_view name = type_name.substr(first + 1);
  if (name.starts_with("msg/")) name.remove_prefix(4);
  for (const NamedType& known : kTypes) {
    if (known.package == package && known.name == name) return known.type;
  }
  return MessageType::kUnknown;
}

uint64_t bytes_needed(MessageType type) {
  // An image's header, size and encoding come before its pixels.
  return type == MessageType::kImage ? 4096 : 0;
}

bool start_is_enough(MessageType type, std::span<const std::byte> start) {
  if (type != MessageType::kImage) return false;
  auto cursor = cdr::Cursor::open(start);
  if (!cursor) return false;
  Fields f(*cursor);
  f.skip_header();
  f.skip<uint32_t>(2);  // height, width
  f.skip_text();        // encoding
  f.get_bool();         // is_bigendian
  f.skip<uint32_t>(2);  // step, the pixels' count
  return f.ok();
}

std::expected<Decoded, DecodeError> decode_message(MessageType type,
                                                   std::span<const std::byte> payload,
                                                   const DecodeOptions& options) {
  auto cursor = cdr::Cursor::open(payload);
  if (!cursor) return std::unexpected(DecodeError{std::move(cursor.error().reason)});
  Fields f(*cursor);
  switch (type) {
    case MessageType::kLaserScan:
      return decode_laser_scan(f);
    case MessageType::kPointCloud2:
      return decode_point_cloud(f, options);
    case MessageType::kImu:
      return decode_imu(f);
    case MessageType::kOdometry:
      return decode_odometry(f);
    case MessageType::kPoseStamped:
      return decode_pose_stamped(f);
    case MessageType::kPoseWithCovarianceStamped:
      return decode_pose_with_covariance(f);
    case MessageType::kOccupancyGrid:
      return decode_occupancy_grid(f);
    case MessageType::kNav2Costmap:
      return decode_nav2_costmap(f);
    case MessageType::kImage:
      return decode_image(f, options.stored_size);
    case MessageType::kCompressedImage:
      return decode_compressed_image(f);
    case MessageType::kPath:
      return decode_path(f);
    case MessageType::kNavSatFix:
      return decode_nav_sat_fix(f);
    case MessageType::kLog:
      return decode_log(f);
    case MessageType::kDiagnosticArray:
      return decode_diagnostic_array(f);
    case MessageType::kTwist:
      return decode_twist(f);
    case MessageType::kTwistStamped:
      return decode_twist_stamped(f);
    case MessageType::kBatteryState:
      return decode_battery_state(f);
    case MessageType::kTFMessage:
      return decode_tf_message(f);
    case MessageType::kUnknown:
      break;
  }
  return std::unexpected(DecodeError{"no decoder for this message type"});
}

}  // namespace vantorel::adapters::ros2
