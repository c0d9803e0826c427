// The mission data model: twenty kinds of timestamped robot events, their payload records and
// the mission record.
//
// An event is its kind, its timestamp and a shared, immutable body holding the kind's other
// fields, allocated as that kind alone. Bodies never change after they are made, so copies of
// an event (and of a whole record) share them; bag events of one kind all share one body.
//
// visit_fields(x, visitor) calls visitor.field(name, value) for each field of a record, kind
// or event in the data model's field order (an event's timestamp included, in its place), so
// every text form walks the same description.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_value.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantorel::core {

using Triple = std::array<double, 3>;
using Quadruple = std::array<double, 4>;
using Bytes = std::vector<uint8_t>;

// ---- Payload records --------------------------------------------------------------------

struct Pose {
  double x = 0, y = 0, z = 0, qx = 0, qy = 0, qz = 0, qw = 0;
};

struct Location {
  double x = 0, y = 0, z = 0;
};

struct LidarData {
  std::vector<float> ranges;
  std::optional<std::vector<float>> intensities;
  std::string frame_id;
  float min_angle = 0, max_angle = 0, angle_increment = 0, range_min = 0, range_max = 0;
};

struct CameraFrame {
  std::string sensor_id;
  std::string frame_id;
  uint32_t width = 0, height = 0;
  std::string encoding;
  Bytes image_data;
  std::optional<JsonValue> camera_info;
};

struct IMUData {
  std::string frame_id;
  Triple linear_acceleration{};
  Triple angular_velocity{};
  std::optional<Triple> magnetometer;
  std::optional<Quadruple> orientation;
};

struct Odometry {
  std::string frame_id;
  std::string child_frame_id;
  Pose pose;
  Triple twist_linear{};
  Triple twist_angular{};
};

struct Costmap {
  std::string frame_id;
  float resolution = 0;
  uint32_t width = 0, height = 0;
  Pose origin;
  Bytes data;
};

// ---- Event kinds (bodies without the timestamp) ------------------------------------------

namespace kind {
struct LidarScan {
  std::string robot_id;
  LidarData data;
};
struct CameraFrame {
  std::string robot_id;
  core::CameraFrame data;
};
struct IMUData {
  std::string robot_id;
  core::IMUData data;
};
struct OdometryUpdate {
  std::string robot_id;
  Odometry data;
};
struct CostmapUpdate {
  std::string robot_id;
  Costmap data;
};
struct RobotPose {
  std::string robot_id;
  Pose pose;
  std::optional<float> confidence;
};
struct NavigationDecision {
  std::string robot_id;
  std::string decision_type;
  std::optional<std::string> rationale;
};
struct ObstacleDetected {
  std::string robot_id;
  Location location;
  std::string obstacle_type;
  std::optional<float> confidence;
};
struct CommunicationEvent {
  std::string from;
  std::string to;
  std::string event_type;
  std::optional<JsonValue> data;
};
struct CoordinationEvent {
  std::vector<std::string> robots_involved;
  std::string event_type;
  std::optional<JsonValue> data;
};
struct EnvironmentalChange {
  Location location;
  std::string change_type;
  std::optional<std::string> description;
};
struct MissionLifecycle {
  std::string event_type;
  std::string mission_id;
};
struct KernelEvent {
  std::string event_type;
  std::string severity;
  std::string description;
  std::optional<std::string> source_file;
  std::optional<uint32_t> process_id;
  std::optional<std::string> process_name;
};
struct LinuxLogEvent {
  std::string log_source;
  std::string log_level;
  std::optional<std::string> unit;
  std::string message;
  std::optional<JsonValue> metadata;
};
struct HardwareEvent {
  std::string event_type;
  std::string hardware_id;
  std::string severity;
  std::string description;
};
struct ResourceMetric {
  std::optional<std::string> robot_id;
  std::string metric_type;
  float value = 0;
  std::string unit;
  std::optional<float> threshold;
  std::optional<JsonValue> metadata;
};
struct DDSMetric {
  std::string event_type;
  std::optional<std::string> participant_id;
  std::string severity;
  std::optional<JsonValue> details;
};
struct NetworkEvent {
  std::string event_type;
  std::string interface;
  std::string severity;
  std::optional<uint64_t> rx_packets, tx_packets, rx_bytes, tx_bytes;
  std::optional<JsonValue> details;
};
struct ConfigurationEvent {
  std::string config_type;
  std::optional<std::string> parameter_name;
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  std::string config_file;
  std::optional<std::string> description;
};
struct ParameterValidationEvent {
  std::string parameter_name;
  std::string current_value;
  std::optional<std::string> expected_range;
  std::string severity;
  std::string message;
};
}  // namespace kind

// Alternative order is the kind order 0..19.
using EventBody =
    std::variant<kind::LidarScan, kind::CameraFrame, kind::IMUData, kind::OdometryUpdate,
                 kind::CostmapUpdate, kind::RobotPose, kind::NavigationDecision,
                 kind::ObstacleDetected, kind::CommunicationEvent, kind::CoordinationEvent,
                 kind::EnvironmentalChange, kind::MissionLifecycle, kind::KernelEvent,
                 kind::LinuxLogEvent, kind::HardwareEvent, kind::ResourceMetric, kind::DDSMetric,
                 kind::NetworkEvent, kind::ConfigurationEvent, kind::ParameterValidationEvent>;

enum class EventKind : uint8_t {
  kLidarScan,
  kCameraFrame,
  kIMUData,
  kOdometryUpdate,
  kCostmapUpdate,
  kRobotPose,
  kNavigationDecision,
  kObstacleDetected,
  kCommunicationEvent,
  kCoordinationEvent,
  kEnvironmentalChange,
  kMissionLifecycle,
  kKernelEvent,
  kLinuxLogEvent,
  kHardwareEvent,
  kResourceMetric,
  kDDSMetric,
  kNetworkEvent,
  kConfigurationEvent,
  kParameterValidationEvent,
};
inline constexpr size_t kEventKindCount = 20;

template <class Body>
inline constexpr EventKind kind_of_body = [] {
  constexpr auto index = []<size_t... I>(std::index_sequence<I...>) {
    size_t found = 0;
    ((std::is_same_v<Body, std::variant_alternative_t<I, EventBody>> ? (found = I) : 0), ...);
    return found;
  }(std::make_index_sequence<kEventKindCount>{});
  return static_cast<EventKind>(index);
}();

// "LidarScan", "CameraFrame", ... as the JSON document and the debug text name them.
std::string_view kind_name(EventKind kind);
// "lidar_scan", "camera_frame", ...
std::string_view event_type_text(EventKind kind);
// "lidar", "camera", "imu", "odometry", "costmap" for the five sensor kinds.
std::optional<std::string_view> sensor_text(EventKind kind);

// An event body held alone, as its kind's own type: an EventBody is as large as its largest
// kind, which most events need not pay for. Many events may share one.
class SharedBody {
 public:
  // Allocates the body's kind alone.
  explicit SharedBody(EventBody body);
  // Points into a shared variant (bag events of one kind may share one placeholder).
  SharedBody(std::shared_ptr<const EventBody> body);  // NOLINT(google-explicit-constructor)

  EventKind kind() const { return kind_; }

 private:
  friend class MissionEvent;
  EventKind kind_;
  std::shared_ptr<const void> pointer_;  // to the kind's type
};

class MissionEvent {
 public:
  template <class Body>
  static MissionEvent make(UtcTimestamp timestamp, Body body) {
    return MissionEvent(timestamp, kind_of_body<Body>,
                        std::make_shared<const Body>(std::move(body)));
  }
  // Many events may share one body (bag events carry identical placeholder content).
  static MissionEvent with_shared_body(UtcTimestamp timestamp, SharedBody body) {
    return MissionEvent(timestamp, body.kind_, std::move(body.pointer_));
  }

  UtcTimestamp timestamp() const { return UtcTimestamp::from_parts_unchecked(seconds_, nanos_); }
  EventKind kind() const { return kind_; }
  // Owns the body; its address tells events that share one.
  const std::shared_ptr<const void>& shared_body() const { return body_; }
  template <class Body>
  const Body* get_if() const {
    return kind_ == kind_of_body<Body> ? static_cast<const Body*>(body_.get()) : nullptr;
  }
  // f(body) with the body as its kind's type.
  template <class F>
  decltype(auto) visit_body(F&& f) const {
    return visit_kind(std::forward<F>(f), std::make_index_sequence<kEventKindCount>{});
  }

  // The robot of the event: the robot_id of the eight kinds that carry one, the optional one
  // of a resource metric, nothing for the others.
  std::optional<std::string_view> robot_id() const;
  // The same as a pointer into the shared body, or null.
  const std::string* robot_id_text() const;

 private:
  MissionEvent(UtcTimestamp timestamp, EventKind kind, std::shared_ptr<const void> body)
      : seconds_(timestamp.seconds()),
        nanos_(timestamp.nanos()),
        kind_(kind),
        body_(std::move(body)) {}

  template <class F, size_t First, size_t... Rest>
  decltype(auto) visit_kind(F&& f, std::index_sequence<First, Rest...>) const {
    using Body = std::variant_alternative_t<First, EventBody>;
    if constexpr (sizeof...(Rest) == 0) {
      return f(*static_cast<const Body*>(body_.get()));
    } else {
      if (static_cast<size_t>(kind_) == First) return f(*static_cast<const Body*>(body_.get()));
      return visit_kind(std::forward<F>(f), std::index_sequence<Rest...>{});
    }
  }

  // The timestamp is kept as its parts so that the kind fits in its padding: 32 bytes in all.
  int64_t seconds_;
  uint32_t nanos_;
  EventKind kind_;
  std::shared_ptr<const void> body_;
};

// A read-only view of events in order, every repeat counted. The events are held as runs:
// each held event stands for one position, or, when run ends are given, for every position up
// to its run's end. Positions index the events as if each repeat were held on its own.
class EventSpan {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = MissionEvent;
    using difference_type = std::ptrdiff_t;
    using pointer = const MissionEvent*;
    using reference = const MissionEvent&;

    iterator() = default;
    reference operator*() const { return held_[run_]; }
    pointer operator->() const { return &held_[run_]; }
    reference operator[](difference_type n) const { return *(*this + n); }

    iterator& operator++() {
      ++position_;
      if (run_ends_ == nullptr || position_ == run_ends_[run_]) ++run_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    iterator& operator--() {
      --position_;
      if (run_ends_ == nullptr || (run_ > 0 && position_ < run_ends_[run_ - 1])) --run_;
      return *this;
    }
    iterator operator--(int) {
      iterator before = *this;
      --*this;
      return before;
    }
    iterator& operator+=(difference_type n) {
      position_ += static_cast<size_t>(n);
      run_ = run_ends_ == nullptr ? position_ : run_of(run_ends_, runs_, position_);
      return *this;
    }
    iterator& operator-=(difference_type n) { return *this += -n; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return static_cast<difference_type>(a.position_) - static_cast<difference_type>(b.position_);
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.position_ == b.position_;
    }
    friend auto operator<=>(const iterator& a, const iterator& b) {
      return a.position_ <=> b.position_;
    }

   private:
    friend class EventSpan;
    iterator(const MissionEvent* held, const uint64_t* run_ends, size_t runs, size_t position,
             size_t run)
        : held_(held), run_ends_(run_ends), runs_(runs), position_(position), run_(run) {}

    const MissionEvent* held_ = nullptr;
    const uint64_t* run_ends_ = nullptr;
    size_t runs_ = 0;
    size_t position_ = 0;
    size_t run_ = 0;
  };
  using const_iterator = iterator;

  EventSpan() = default;
  // Each event held once.
  EventSpan(std::span<const MissionEvent> events)  // NOLINT(google-explicit-constructor)
      : held_(events.data()), runs_(events.size()), size_(events.size()) {}
  EventSpan(const std::vector<MissionEvent>& events)  // NOLINT(google-explicit-constructor)
      : EventSpan(std::span<const MissionEvent>(events)) {}
  // `run_ends[i]` is the position after run i: ascending, the last one the size.
  EventSpan(std::span<const MissionEvent> held, std::span<const uint64_t> run_ends);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const MissionEvent& operator[](size_t position) const {
    return held_[run_ends_ == nullptr ? position : run_of(run_ends_, runs_, position)];
  }
  const MissionEvent& front() const { return held_[0]; }
  const MissionEvent& back() const { return held_[runs_ - 1]; }
  iterator begin() const { return {held_, run_ends_, runs_, 0, 0}; }
  iterator end() const { return {held_, run_ends_, runs_, size_, runs_}; }

  // Each run's event once, in order: as many as size() when nothing repeats.
  std::span<const MissionEvent> distinct() const { return {held_, runs_}; }
  bool has_repeats() const { return run_ends_ != nullptr; }
  // f(event, count) for each run in order.
  template <class F>
  void for_each_run(F&& f) const {
    if (run_ends_ == nullptr) {
      for (const MissionEvent& event : distinct()) f(event, uint64_t{1});
      return;
    }
    for (size_t run = 0; run < runs_; ++run) f(held_[run], run_length(run));
  }
  // f(event) for every position in order: a plain walk when nothing repeats.
  template <class F>
  void for_each(F&& f) const {
    for_each_run([&f](const MissionEvent& event, uint64_t count) {
      for (uint64_t i = 0; i < count; ++i) f(event);
    });
  }

 private:
  // The run holding `position`: the first whose end lies beyond it.
  static size_t run_of(const uint64_t* run_ends, size_t runs, size_t position);
  uint64_t run_length(size_t run) const {
    return run_ends_[run] - (run == 0 ? 0 : run_ends_[run - 1]);
  }

  const MissionEvent* held_ = nullptr;
  const uint64_t* run_ends_ = nullptr;  // null: every event held once
  size_t runs_ = 0;
  size_t size_ = 0;
};

// A record's events, every repeat counted. Identical events in a row (a topic listed in
// several rows of a bag gives each of its messages once per row) are held once with their
// number, so that memory follows the distinct events.
class EventSequence {
 public:
  EventSequence() = default;
  EventSequence(std::vector<MissionEvent> events)  // NOLINT(google-explicit-constructor)
      : held_(std::move(events)), size_(held_.size()) {}
  EventSequence(std::initializer_list<MissionEvent> events)
      : EventSequence(std::vector<MissionEvent>(events)) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const MissionEvent& operator[](size_t position) const { return view()[position]; }
  const MissionEvent& front() const { return held_.front(); }
  const MissionEvent& back() const { return held_.back(); }
  EventSpan::iterator begin() const { return view().begin(); }
  EventSpan::iterator end() const { return view().end(); }
  EventSpan view() const;
  operator EventSpan() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::span<const MissionEvent> distinct() const { return held_; }
  bool has_repeats() const { return !run_ends_.empty(); }

  // The held events, leaving the sequence empty: without repeats, every event.
  std::vector<MissionEvent> take_distinct();

  void reserve(size_t distinct_events);
  void push_back(MissionEvent event);
  // `event` `count` times; joins the last run when that is the same event at the same time.
  void push_repeated(MissionEvent event, uint64_t count);
  // Stable, ascending by timestamp.
  void sort_by_timestamp();

 private:
  std::vector<MissionEvent> held_;
  std::vector<uint64_t> run_ends_;  // empty while nothing repeats
  uint64_t size_ = 0;
};

struct MissionRecord {
  Uuid id;
  std::string name;
  UtcTimestamp created_at;
  EventSequence events;

  // Stable, ascending by timestamp.
  void sort_by_timestamp();
  // Last event's timestamp minus the first's, by position, in nanoseconds; nothing when empty.
  std::optional<Int128> duration() const;
};

// One line describing an event with all of its fields.
std::string debug_text(const MissionEvent& event);
void append_debug_text(std::string& out, const MissionEvent& event);

// A text between double quotes as the debug text writes it, with its escapes.
void append_debug_quoted(std::string& out, std::string_view text);

// True when the events are in ascending timestamp order (the order after loading).
bool is_sorted_by_time(EventSpan events);

// ---- Field descriptions -------------------------------------------------------------------
// clang-format off

template <class V> void visit_fields(const Pose& r, V& v) {
  v.field("x", r.x); v.field("y", r.y); v.field("z", r.z);
  v.field("qx", r.qx); v.field("qy", r.qy); v.field("qz", r.qz); v.field("qw", r.qw);
}
template <class V> void visit_fields(const Location& r, V& v) {
  v.field("x", r.x); v.field("y", r.y); v.field("z", r.z);
}
template <class V> void visit_fields(const LidarData& r, V& v) {
  v.field("ranges", r.ranges); v.field("intensities", r.intensities);
  v.field("frame_id", r.frame_id); v.field("min_angle", r.min_angle);
  v.field("max_angle", r.max_angle); v.field("angle_increment", r.angle_increment);
  v.field("range_min", r.range_min); v.field("range_max", r.range_max);
}
template <class V> void visit_fields(const CameraFrame& r, V& v) {
  v.field("sensor_id", r.sensor_id); v.field("frame_id", r.frame_id);
  v.field("width", r.width); v.field("height", r.height); v.field("encoding", r.encoding);
  v.field("image_data", r.image_data); v.field("camera_info", r.camera_info);
}
template <class V> void visit_fields(const IMUData& r, V& v) {
  v.field("frame_id", r.frame_id); v.field("linear_acceleration", r.linear_acceleration);
  v.field("angular_velocity", r.angular_velocity); v.field("magnetometer", r.magnetometer);
  v.field("orientation", r.orientation);
}
template <class V> void visit_fields(const Odometry& r, V& v) {
  v.field("frame_id", r.frame_id); v.field("child_frame_id", r.child_frame_id);
  v.field("pose", r.pose); v.field("twist_linear", r.twist_linear);
  v.field("twist_angular", r.twist_angular);
}
template <class V> void visit_fields(const Costmap& r, V& v) {
  v.field("frame_id", r.frame_id); v.field("resolution", r.resolution);
  v.field("width", r.width); v.field("height", r.height); v.field("origin", r.origin);
  v.field("data", r.data);
}

inline constexpr std::string_view record_name(const Pose&) { return "Pose"; }
inline constexpr std::string_view record_name(const Location&) { return "Location"; }
inline constexpr std::string_view record_name(const LidarData&) { return "LidarData"; }
inline constexpr std::string_view record_name(const CameraFrame&) { return "CameraFrame"; }
inline constexpr std::string_view record_name(const IMUData&) { return "IMUData"; }
inline constexpr std::string_view record_name(const Odometry&) { return "Odometry"; }
inline constexpr std::string_view record_name(const Costmap&) { return "Costmap"; }

// The fields of an event's kind, its timestamp in its place: second for the kinds that name a
// robot first (0..7), first for all others.
template <class V>
void visit_fields(const MissionEvent& event, V& v) {
  const UtcTimestamp ts = event.timestamp();
  event.visit_body(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, kind::LidarScan> || std::is_same_v<B, kind::CameraFrame> ||
                      std::is_same_v<B, kind::IMUData> ||
                      std::is_same_v<B, kind::OdometryUpdate> ||
                      std::is_same_v<B, kind::CostmapUpdate>) {
          v.field("robot_id", b.robot_id); v.field("timestamp", ts); v.field("data", b.data);
        } else if constexpr (std::is_same_v<B, kind::RobotPose>) {
          v.field("robot_id", b.robot_id); v.field("timestamp", ts); v.field("pose", b.pose);
          v.field("confidence", b.confidence);
        } else if constexpr (std::is_same_v<B, kind::NavigationDecision>) {
          v.field("robot_id", b.robot_id); v.field("timestamp", ts);
          v.field("decision_type", b.decision_type); v.field("rationale", b.rationale);
        } else if constexpr (std::is_same_v<B, kind::ObstacleDetected>) {
          v.field("robot_id", b.robot_id); v.field("timestamp", ts);
          v.field("location", b.location); v.field("obstacle_type", b.obstacle_type);
          v.field("confidence", b.confidence);
        } else if constexpr (std::is_same_v<B, kind::CommunicationEvent>) {
          v.field("timestamp", ts); v.field("from", b.from); v.field("to", b.to);
          v.field("event_type", b.event_type); v.field("data", b.data);
        } else if constexpr (std::is_same_v<B, kind::CoordinationEvent>) {
          v.field("timestamp", ts); v.field("robots_involved", b.robots_involved);
          v.field("event_type", b.event_type); v.field("data", b.data);
        } else if constexpr (std::is_same_v<B, kind::EnvironmentalChange>) {
          v.field("timestamp", ts); v.field("location", b.location);
          v.field("change_type", b.change_type); v.field("description", b.description);
        } else if constexpr (std::is_same_v<B, kind::MissionLifecycle>) {
          v.field("timestamp", ts); v.field("event_type", b.event_type);
          v.field("mission_id", b.mission_id);
        } else if constexpr (std::is_same_v<B, kind::KernelEvent>) {
          v.field("timestamp", ts); v.field("event_type", b.event_type);
          v.field("severity", b.severity); v.field("description", b.description);
          v.field("source_file", b.source_file); v.field("process_id", b.process_id);
          v.field("process_name", b.process_name);
        } else if constexpr (std::is_same_v<B, kind::LinuxLogEvent>) {
          v.field("timestamp", ts); v.field("log_source", b.log_source);
          v.field("log_level", b.log_level); v.field("unit", b.unit);
          v.field("message", b.message); v.field("metadata", b.metadata);
        } else if constexpr (std::is_same_v<B, kind::HardwareEvent>) {
          v.field("timestamp", ts); v.field("event_type", b.event_type);
          v.field("hardware_id", b.hardware_id); v.field("severity", b.severity);
          v.field("description", b.description);
        } else if constexpr (std::is_same_v<B, kind::ResourceMetric>) {
          v.field("timestamp", ts); v.field("robot_id", b.robot_id);
          v.field("metric_type", b.metric_type); v.field("value", b.value);
          v.field("unit", b.unit); v.field("threshold", b.threshold);
          v.field("metadata", b.metadata);
        } else if constexpr (std::is_same_v<B, kind::DDSMetric>) {
          v.field("timestamp", ts); v.field("event_type", b.event_type);
          v.field("participant_id", b.participant_id); v.field("severity", b.severity);
          v.field("details", b.details);
        } else if constexpr (std::is_same_v<B, kind::NetworkEvent>) {
          v.field("timestamp", ts); v.field("event_type", b.event_type);
          v.field("interface", b.interface); v.field("severity", b.severity);
          v.field("rx_packets", b.rx_packets); v.field("tx_packets", b.tx_packets);
          v.field("rx_bytes", b.rx_bytes); v.field("tx_bytes", b.tx_bytes);
          v.field("details", b.details);
        } else if constexpr (std::is_same_v<B, kind::ConfigurationEvent>) {
          v.field("timestamp", ts); v.field("config_type", b.config_type);
          v.field("parameter_name", b.parameter_name); v.field("old_value", b.old_value);
          v.field("new_value", b.new_value); v.field("config_file", b.config_file);
          v.field("description", b.description);
        } else {
          static_assert(std::is_same_v<B, kind::ParameterValidationEvent>);
          v.field("timestamp", ts); v.field("parameter_name", b.parameter_name);
          v.field("current_value", b.current_value);
          v.field("expected_range", b.expected_range); v.field("severity", b.severity);
          v.field("message", b.message);
        }
      });
}
// clang-format on

}  // namespace vantorel::core
