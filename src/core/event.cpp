#include "core/event.h"

#include <algorithm>
#include <array>

#include "core/number_format.h"

namespace vantorel::core {
namespace {

struct KindVocabulary {
  std::string_view name;
  std::string_view event_type;
  std::string_view sensor;  // empty: none
};

constexpr std::array<KindVocabulary, kEventKindCount> kVocabulary{{
    {"LidarScan", "lidar_scan", "lidar"},
    {"CameraFrame", "camera_frame", "camera"},
    {"IMUData", "imu_data", "imu"},
    {"OdometryUpdate", "odometry_update", "odometry"},
    {"CostmapUpdate", "costmap_update", "costmap"},
    {"RobotPose", "robot_pose", ""},
    {"NavigationDecision", "navigation_decision", ""},
    {"ObstacleDetected", "obstacle_detected", ""},
    {"CommunicationEvent", "communication_event", ""},
    {"CoordinationEvent", "coordination_event", ""},
    {"EnvironmentalChange", "environmental_change", ""},
    {"MissionLifecycle", "mission_lifecycle", ""},
    {"KernelEvent", "kernel_event", ""},
    {"LinuxLogEvent", "linux_log_event", ""},
    {"HardwareEvent", "hardware_event", ""},
    {"ResourceMetric", "resource_metric", ""},
    {"DDSMetric", "dds_metric", ""},
    {"NetworkEvent", "network_event", ""},
    {"ConfigurationEvent", "configuration_event", ""},
    {"ParameterValidationEvent", "parameter_validation_event", ""},
}};

const KindVocabulary& vocabulary(EventKind kind) { return kVocabulary[static_cast<size_t>(kind)]; }

void append_hex(std::string& out, uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buffer[8];
  size_t length = 0;
  do {
    buffer[length++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (length > 0) out.push_back(buffer[--length]);
}

// Decodes one UTF-8 sequence at `i`. A byte that starts no valid sequence decodes as
// 0x110000 plus the byte, above every code point, so that it is shown as that byte and never
// taken for U+0080..U+00FF.
uint32_t decode_utf8(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0x110000u + lead;
  }
  uint32_t code = length == 1 ? lead : lead & (0xFFu >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) >> 6) != 0x2) {
      ++i;
      return 0x110000u + lead;
    }
    code = (code << 6) | (byte(i + k) & 0x3Fu);
  }
  i += length;
  return code;
}

// Control characters (C0, DEL, C1), the line and paragraph separators and the byte order
// mark are escaped; everything else that the bag reader or a user writes is shown as it is.
bool is_printable(uint32_t code) {
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return false;
  if (code == 0x2028 || code == 0x2029 || code == 0xFEFF) return false;
  return true;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    uint32_t code = decode_utf8(text, i);
    switch (code) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    if (code > 0x10FFFF) {
      out += "\\x";  // a byte that is not UTF-8
      out.push_back("0123456789abcdef"[(code - 0x110000u) >> 4]);
      out.push_back("0123456789abcdef"[(code - 0x110000u) & 0xF]);
    } else if (!is_printable(code)) {
      out += "\\u{";
      append_hex(out, code);
      out.push_back('}');
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
}

namespace {

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  template <class T>
  void field(std::string_view name, const T& value) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    write(value);
  }

  template <class Record>
  void record(std::string_view name, const Record& r) {
    out_ += name;
    out_ += " {";
    DebugWriter inner(out_);
    visit_fields(r, inner);
    out_ += " }";
  }

 private:
  void write(const std::string& s) { append_debug_quoted(out_, s); }
  void write(double d) { number::append_debug(out_, d); }
  void write(float f) { number::append_debug(out_, f); }
  void write(uint32_t u) { out_ += std::to_string(u); }
  void write(uint64_t u) { out_ += std::to_string(u); }
  void write(UtcTimestamp t) { append_utc_z(out_, t); }
  void write(const JsonValue& value) { write_json(value); }
  template <class T>
  void write(const std::optional<T>& o) {
    if (!o) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    write(*o);
    out_ += ")";
  }
  template <class T>
  void write(const std::vector<T>& items) {
    write_sequence(items);
  }
  template <class T, size_t N>
  void write(const std::array<T, N>& items) {
    write_sequence(items);
  }
  template <class Record>
    requires requires(const Record& r) { record_name(r); }
  void write(const Record& r) {
    record(record_name(r), r);
  }

  template <class Sequence>
  void write_sequence(const Sequence& items) {
    out_ += "[";
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ", ";
      first = false;
      if constexpr (std::is_same_v<std::decay_t<decltype(item)>, uint8_t>) {
        out_ += std::to_string(item);
      } else {
        write(item);
      }
    }
    out_ += "]";
  }

  // A JSON value shows as the variant it is held in, with its content in debug form.
  void write_json(const JsonValue& value) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            out_ += "Null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out_ += v ? "Bool(true)" : "Bool(false)";
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            out_ += "Number(" + std::to_string(v) + ")";
          } else if constexpr (std::is_same_v<T, double>) {
            out_ += "Number(";
            number::append_debug(out_, v);
            out_ += ")";
          } else if constexpr (std::is_same_v<T, std::string>) {
            out_ += "String(";
            append_debug_quoted(out_, v);
            out_ += ")";
          } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
            out_ += "Array ";
            write_sequence(v);
          } else {
            out_ += "Object {";
            bool first = true;
            for (const auto& [key, member] : v) {
              out_ += first ? "" : ", ";
              first = false;
              append_debug_quoted(out_, key);
              out_ += ": ";
              write_json(member);
            }
            out_ += "}";
          }
        },
        value.storage());
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

std::string_view kind_name(EventKind kind) { return vocabulary(kind).name; }

std::string_view event_type_text(EventKind kind) { return vocabulary(kind).event_type; }

std::optional<std::string_view> sensor_text(EventKind kind) {
  std::string_view sensor = vocabulary(kind).sensor;
  if (sensor.empty()) return std::nullopt;
  return sensor;
}

SharedBody::SharedBody(EventBody body)
    : kind_(static_cast<EventKind>(body.index())),
      pointer_(std::visit(
          [](auto& value) -> std::shared_ptr<const void> {
            using B = std::decay_t<decltype(value)>;
            return std::make_shared<const B>(std::move(value));
          },
          body)) {}

SharedBody::SharedBody(std::shared_ptr<const EventBody> body)
    : kind_(static_cast<EventKind>(body->index())),
      pointer_(std::visit(
          [&](const auto& value) { return std::shared_ptr<const void>(body, &value); }, *body)) {}

const std::string* MissionEvent::robot_id_text() const {
  return visit_body([](const auto& b) -> const std::string* {
    using B = std::decay_t<decltype(b)>;
    if constexpr (std::is_same_v<B, kind::ResourceMetric>) {
      return b.robot_id ? &*b.robot_id : nullptr;
    } else if constexpr (requires { b.robot_id; }) {
      return &b.robot_id;
    } else {
      return nullptr;
    }
  });
}

std::optional<std::string_view> MissionEvent::robot_id() const {
  const std::string* robot = robot_id_text();
  if (robot == nullptr) return std::nullopt;
  return std::string_view(*robot);
}

EventSpan::EventSpan(std::span<const MissionEvent> held, std::span<const uint64_t> run_ends)
    : held_(held.data()),
      run_ends_(run_ends.data()),
      runs_(held.size()),
      size_(run_ends.empty() ? 0 : run_ends.back()) {}

size_t EventSpan::run_of(const uint64_t* run_ends, size_t runs, size_t position) {
  return static_cast<size_t>(std::upper_bound(run_ends, run_ends + runs, position) - run_ends);
}

EventSpan EventSequence::view() const {
  if (run_ends_.empty()) return EventSpan(held_);
  return EventSpan(held_, run_ends_);
}

std::vector<MissionEvent> EventSequence::take_distinct() {
  std::vector<MissionEvent> held = std::move(held_);
  *this = EventSequence();
  return held;
}

void EventSequence::reserve(size_t distinct_events) { held_.reserve(distinct_events); }

void EventSequence::push_back(MissionEvent event) {
  held_.push_back(std::move(event));
  ++size_;
  if (!run_ends_.empty()) run_ends_.push_back(size_);
}

void EventSequence::push_repeated(MissionEvent event, uint64_t count) {
  if (count == 0) return;
  const bool joins = !held_.empty() && held_.back().shared_body() == event.shared_body() &&
                     held_.back().kind() == event.kind() &&
                     held_.back().timestamp() == event.timestamp();
  if (count == 1 && !joins) {
    push_back(std::move(event));
    return;
  }
  if (run_ends_.empty()) {
    // Until now each event stood for one position.
    run_ends_.resize(held_.size());
    for (size_t i = 0; i < held_.size(); ++i) run_ends_[i] = i + 1;
  }
  size_ += count;
  if (joins) {
    run_ends_.back() = size_;
  } else {
    held_.push_back(std::move(event));
    run_ends_.push_back(size_);
  }
}

void EventSequence::sort_by_timestamp() {
  if (is_sorted_by_time(view())) return;
  auto earlier = [](const MissionEvent& a, const MissionEvent& b) {
    return a.timestamp() < b.timestamp();
  };
  if (run_ends_.empty()) {
    std::stable_sort(held_.begin(), held_.end(), earlier);
    return;
  }
  // A run's events share one time, so sorting the runs stably sorts every event stably.
  std::vector<size_t> order(held_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return earlier(held_[a], held_[b]); });
  std::vector<MissionEvent> held;
  std::vector<uint64_t> run_ends;
  held.reserve(held_.size());
  run_ends.reserve(held_.size());
  uint64_t end = 0;
  for (size_t run : order) {
    end += run_ends_[run] - (run == 0 ? 0 : run_ends_[run - 1]);
    held.push_back(std::move(held_[run]));
    run_ends.push_back(end);
  }
  held_ = std::move(held);
  run_ends_ = std::move(run_ends);
}

void MissionRecord::sort_by_timestamp() { events.sort_by_timestamp(); }

std::optional<Int128> MissionRecord::duration() const {
  if (events.empty()) return std::nullopt;
  return nanos_between(events.back().timestamp(), events.front().timestamp());
}

// A run's events share one time, so the held events tell.
bool is_sorted_by_time(EventSpan events) {
  const std::span<const MissionEvent> held = events.distinct();
  return std::is_sorted(held.begin(), held.end(), [](const MissionEvent& a, const MissionEvent& b) {
    return a.timestamp() < b.timestamp();
  });
}

void append_debug_text(std::string& out, const MissionEvent& event) {
  out += kind_name(event.kind());
  out += " {";
  DebugWriter writer(out);
  visit_fields(event, writer);
  out += " }";
}

std::string debug_text(const MissionEvent& event) {
  std::string out;
  append_debug_text(out, event);
  return out;
}

}  // namespace vantorel::core
