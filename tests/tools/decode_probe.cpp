// Decodes CDR payload files of one message type and prints one JSON line per payload:
// {"LidarScan":{...fields...}} (likewise the other kinds, "GnssFix", "LogEntry",
// "Diagnostics", "VelocityCommand", "Battery" and "Transforms"; a pose also gives "frame_id"),
// or {"error":"..."}. Floats are written at their own width; NaN and the
// infinities as the strings "nan", "inf" and "-inf", so that they stay apart.
//
//   decode_probe TYPE [--z MIN MAX] [--prefixes] FILE...
//
// --prefixes decodes every prefix of each file (0 bytes up to the whole) instead.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adapters/ros2/message_decoders.h"
#include "core/event.h"
#include "core/json_writer.h"

namespace {

namespace ros2 = vantorel::adapters::ros2;
namespace core = vantorel::core;
namespace json = vantorel::core::json;

template <class T>
void append(std::string& out, const T& value);

template <class T>
void append_float(std::string& out, T value) {
  if (std::isnan(value)) {
    out += "\"nan\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"inf\"" : "\"-inf\"";
  } else {
    json::append_number(out, value);
  }
}

struct FieldWriter {
  json::ObjectWriter object;
  template <class T>
  void field(std::string_view name, const T& value) {
    if constexpr (!std::is_same_v<T, core::UtcTimestamp>) append(object.member(name), value);
  }
};

template <class Record>
void append_record(std::string& out, const Record& record) {
  FieldWriter writer{json::ObjectWriter(out)};
  core::visit_fields(record, writer);
  writer.object.close();
}

template <class T>
void append(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    json::append_string(out, value);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    append_float(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_unsigned_v<T>) {
    json::append_integer(out, uint64_t{value});
  } else if constexpr (std::is_signed_v<T>) {
    json::append_integer(out, int64_t{value});
  } else if constexpr (std::is_same_v<T, core::JsonValue>) {
    json::append_value(out, value);
  } else if constexpr (requires { value.has_value(); }) {
    if (value) {
      append(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (requires { value.begin(); }) {
    json::ArrayWriter array(out);
    for (const auto& element : value) append(array.element(), element);
    array.close();
  } else {
    append_record(out, value);
  }
}

void append_body(json::ObjectWriter& object, const core::EventBody& body) {
  const auto event = std::visit(
      [](const auto& b) {
        return core::MissionEvent::make(core::UtcTimestamp::from_unix_nanos(0), b);
      },
      body);
  append_record(object.member(core::kind_name(event.kind())), event);
}

void append_decoded(std::string& out, const ros2::Decoded& decoded) {
  json::ObjectWriter object(out);
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, core::EventBody>) {
          append_body(object, value);
        } else if constexpr (std::is_same_v<T, ros2::FramedPose>) {
          append_body(object, core::EventBody(value.pose));
          append(object.member("frame_id"), value.frame_id);
        } else if constexpr (std::is_same_v<T, core::VelocityCommand>) {
          json::ObjectWriter command(object.member("VelocityCommand"));
          append(command.member("linear_x"), value.linear_x);
          append(command.member("linear_y"), value.linear_y);
          append(command.member("angular_z"), value.angular_z);
          command.close();
        } else if constexpr (std::is_same_v<T, core::BatteryReading>) {
          json::ObjectWriter battery(object.member("Battery"));
          append(battery.member("voltage"), value.voltage);
          append(battery.member("percentage"), value.percentage);
          append(battery.member("power_supply_status"), value.power_supply_status);
          append(battery.member("power_supply_health"), value.power_supply_health);
          append(battery.member("present"), value.present);
          battery.close();
        } else if constexpr (std::is_same_v<T, std::vector<core::FrameTransform>>) {
          json::ArrayWriter transforms(object.member("Transforms"));
          for (const core::FrameTransform& t : value) {
            json::ObjectWriter item(transforms.element());
            append(item.member("parent"), t.parent);
            append(item.member("child"), t.child);
            append(item.member("pose"),
                   std::array<double, 7>{t.x, t.y, t.z, t.qx, t.qy, t.qz, t.qw});
            item.close();
          }
          transforms.close();
        } else if constexpr (std::is_same_v<T, core::GnssFix>) {
          json::ObjectWriter fix(object.member("GnssFix"));
          append(fix.member("status"), value.status);
          append(fix.member("latitude"), value.latitude);
          append(fix.member("longitude"), value.longitude);
          append(fix.member("altitude"), value.altitude);
          fix.close();
        } else if constexpr (std::is_same_v<T, core::LogEntry>) {
          json::ObjectWriter entry(object.member("LogEntry"));
          append(entry.member("level"), value.level);
          append(entry.member("node"), value.node);
          append(entry.member("message"), value.message);
          entry.close();
        } else if constexpr (std::is_same_v<T, std::vector<core::DiagnosticStatus>>) {
          json::ArrayWriter statuses(object.member("Diagnostics"));
          for (const core::DiagnosticStatus& status : value) {
            json::ObjectWriter s(statuses.element());
            append(s.member("level"), status.level);
            append(s.member("name"), status.name);
            append(s.member("message"), status.message);
            append(s.member("hardware_id"), status.hardware_id);
            s.close();
          }
          statuses.close();
        }
      },
      decoded);
  object.close();
}

void append_outcome(std::string& out, ros2::MessageType type, std::span<const std::byte> payload,
                    const ros2::DecodeOptions& options) {
  const auto decoded = ros2::decode_message(type, payload, options);
  if (decoded) {
    append_decoded(out, *decoded);
  } else {
    json::ObjectWriter object(out);
    json::append_string(object.member("error"), decoded.error().reason);
    object.close();
  }
  out += '\n';
}

std::optional<std::vector<std::byte>> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  if (!chars.empty()) std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: decode_probe TYPE [--z MIN MAX] [--prefixes] FILE...\n");
    return 2;
  }
  const ros2::MessageType type = ros2::message_type(argv[1]);
  if (type == ros2::MessageType::kUnknown) {
    std::fprintf(stderr, "decode_probe: unknown type %s\n", argv[1]);
    return 2;
  }
  ros2::DecodeOptions options;
  bool prefixes = false;
  std::string out;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--z" && i + 2 < argc) {
      options.cloud_min_z = std::strtof(argv[i + 1], nullptr);
      options.cloud_max_z = std::strtof(argv[i + 2], nullptr);
      i += 2;
      continue;
    }
    if (arg == "--prefixes") {
      prefixes = true;
      continue;
    }
    const auto payload = read_file(argv[i]);
    if (!payload) {
      std::fprintf(stderr, "decode_probe: cannot read %s\n", argv[i]);
      return 2;
    }
    const std::span<const std::byte> whole(*payload);
    if (prefixes) {
      for (size_t size = 0; size <= whole.size(); ++size) {
        // A copy of its own, so that a sanitizer build sees any read past the prefix.
        const std::vector<std::byte> prefix(whole.begin(), whole.begin() + static_cast<long>(size));
        append_outcome(out, type, prefix, options);
      }
    } else {
      append_outcome(out, type, whole, options);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
