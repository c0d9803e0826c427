// What a recording says besides its sensor events: satellite fixes, log lines and diagnostic
// statuses. Kept beside the mission so that exports, maps and explanations can use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel::core {

// sensor_msgs/msg/NavSatFix. status: -1 no fix, 0 fix, 1 SBAS, 2 GBAS.
struct GnssFix {
  int64_t time_ns = 0;
  uint32_t topic = 0;
  int8_t status = -1;
  double latitude = 0, longitude = 0, altitude = 0;
};

// rcl_interfaces/msg/Log. level: 10 debug, 20 info, 30 warn, 40 error, 50 fatal.
struct LogEntry {
  int64_t time_ns = 0;
  uint8_t level = 0;
  std::string node;  // the logger's name
  std::string message;
};

// One status of diagnostic_msgs/msg/DiagnosticArray. level: 0 OK, 1 WARN, 2 ERROR, 3 STALE.
struct DiagnosticStatus {
  int64_t time_ns = 0;
  uint8_t level = 0;
  std::string name;
  std::string message;
  std::string hardware_id;
};

struct Observations {
  std::vector<GnssFix> gnss;
  std::vector<LogEntry> logs;
  std::vector<DiagnosticStatus> diagnostics;
};

}  // namespace vantorel::core
