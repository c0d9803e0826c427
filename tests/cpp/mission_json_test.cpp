#include "mission/analysis/mission_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantorel::core {
namespace {

// 2024-03-01T12:00:00Z
constexpr int64_t kNoon = 1709294400;

UtcTimestamp at(int64_t seconds_after_noon, uint32_t nanos = 0) {
  return UtcTimestamp::from_parts_unchecked(kNoon + seconds_after_noon, nanos);
}

std::string event_json(const MissionEvent& event) {
  std::string out;
  append_event_json(out, event);
  return out;
}

JsonValue object(std::initializer_list<std::pair<const std::string, JsonValue>> members) {
  return JsonValue(JsonValue::Object(members));
}

const Pose kPose{1.5, -2.25, 0.0, 0.0, 0.0, 0.3826834323650898, 0.9238795325112867};
constexpr std::string_view kPoseJson =
    R"({"x":1.5,"y":-2.25,"z":0.0,"qx":0.0,"qy":0.0,"qz":0.3826834323650898,"qw":0.9238795325112867})";

std::string with_pose(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kPoseJson) + std::string(after);
}

struct KindCase {
  MissionEvent event;
  std::string json;
};

std::vector<KindCase> every_kind_in_full() {
  std::vector<KindCase> cases;
  cases.push_back(
      {MissionEvent::make(at(0, 250'000'000),
                          kind::LidarScan{"robot_1", LidarData{{0.5f, 1.25f, 30.0f},
                                                               std::vector<float>{100.0f, 0.1f},
                                                               "laser_frame",
                                                               -3.14159265f,
                                                               3.14159265f,
                                                               0.01f,
                                                               0.0f,
                                                               30.0f}}),
       R"({"LidarScan":{"robot_id":"robot_1","timestamp":"2024-03-01T12:00:00.250Z","data":{"ranges":[0.5,1.25,30.0],"intensities":[100.0,0.1],"frame_id":"laser_frame","min_angle":-3.1415927,"max_angle":3.1415927,"angle_increment":0.01,"range_min":0.0,"range_max":30.0}}})"});
  cases.push_back(
      {MissionEvent::make(
           at(1, 1'000),
           kind::CameraFrame{
               "cam_bot",
               CameraFrame{"camera_1", "camera_frame", 640, 480, "rgb8", Bytes{1, 2, 255},
                           object({{"model", "pinhole"}, {"fx", JsonValue(525.5)}})}}),
       R"({"CameraFrame":{"robot_id":"cam_bot","timestamp":"2024-03-01T12:00:01.000001Z","data":{"sensor_id":"camera_1","frame_id":"camera_frame","width":640,"height":480,"encoding":"rgb8","image_data":[1,2,255],"camera_info":{"fx":525.5,"model":"pinhole"}}}})"});
  cases.push_back(
      {MissionEvent::make(at(2, 123'456'789),
                          kind::IMUData{"robot_1", IMUData{"imu_frame",
                                                           {0.1, -9.81, 0.0},
                                                           {0.001, 0.0, -0.5},
                                                           Triple{1e-5, 2.5e-5, -4e-5},
                                                           Quadruple{0.0, 0.0, 0.7071067811865476,
                                                                     0.7071067811865476}}}),
       R"({"IMUData":{"robot_id":"robot_1","timestamp":"2024-03-01T12:00:02.123456789Z","data":{"frame_id":"imu_frame","linear_acceleration":[0.1,-9.81,0.0],"angular_velocity":[0.001,0.0,-0.5],"magnetometer":[0.00001,0.000025,-0.00004],"orientation":[0.0,0.0,0.7071067811865476,0.7071067811865476]}}})"});
  cases.push_back(
      {MissionEvent::make(
           at(3),
           kind::OdometryUpdate{
               "robot_1", Odometry{"odom", "base_link", kPose, {0.5, 0.0, 0.0}, {0.0, 0.0, -0.1}}}),
       with_pose(
           R"({"OdometryUpdate":{"robot_id":"robot_1","timestamp":"2024-03-01T12:00:03Z","data":{"frame_id":"odom","child_frame_id":"base_link","pose":)",
           R"(,"twist_linear":[0.5,0.0,0.0],"twist_angular":[0.0,0.0,-0.1]}}})")});
  cases.push_back(
      {MissionEvent::make(
           at(4),
           kind::CostmapUpdate{"robot_1", Costmap{"map", 0.05f, 3, 1, kPose, {0, 100, 255}}}),
       with_pose(
           R"({"CostmapUpdate":{"robot_id":"robot_1","timestamp":"2024-03-01T12:00:04Z","data":{"frame_id":"map","resolution":0.05,"width":3,"height":1,"origin":)",
           R"(,"data":[0,100,255]}}})")});
  cases.push_back(
      {MissionEvent::make(at(5), kind::RobotPose{"robot_1", kPose, 0.95f}),
       with_pose(R"({"RobotPose":{"robot_id":"robot_1","timestamp":"2024-03-01T12:00:05Z","pose":)",
                 R"(,"confidence":0.95}})")});
  cases.push_back(
      {MissionEvent::make(at(6),
                          kind::NavigationDecision{"robot_1", "replan", "path \"blocked\" ahead"}),
       R"({"NavigationDecision":{"robot_id":"robot_1","timestamp":"2024-03-01T12:00:06Z","decision_type":"replan","rationale":"path \"blocked\" ahead"}})"});
  cases.push_back(
      {MissionEvent::make(
           at(7), kind::ObstacleDetected{"robot_2", Location{1.0, 2.5, -0.0}, "pallet", 0.875f}),
       R"({"ObstacleDetected":{"robot_id":"robot_2","timestamp":"2024-03-01T12:00:07Z","location":{"x":1.0,"y":2.5,"z":-0.0},"obstacle_type":"pallet","confidence":0.875}})"});
  cases.push_back(
      {MissionEvent::make(at(8),
                          kind::CommunicationEvent{
                              "robot_1", "base/station", "heartbeat_lost",
                              object({{"b", JsonValue(int64_t{1})}, {"a", JsonValue(true)}})}),
       R"({"CommunicationEvent":{"timestamp":"2024-03-01T12:00:08Z","from":"robot_1","to":"base/station","event_type":"heartbeat_lost","data":{"a":true,"b":1}}})"});
  cases.push_back(
      {MissionEvent::make(at(9),
                          kind::CoordinationEvent{
                              {"robot_1", "robot_2"},
                              "handoff",
                              JsonValue(JsonValue::Array{JsonValue(int64_t{-3}), JsonValue(nullptr),
                                                         "x", JsonValue(1.5)})}),
       R"({"CoordinationEvent":{"timestamp":"2024-03-01T12:00:09Z","robots_involved":["robot_1","robot_2"],"event_type":"handoff","data":[-3,null,"x",1.5]}})"});
  cases.push_back(
      {MissionEvent::make(
           at(10), kind::EnvironmentalChange{Location{0.5, 0.25, 0.125}, "door_opened", "Door\tB"}),
       R"({"EnvironmentalChange":{"timestamp":"2024-03-01T12:00:10Z","location":{"x":0.5,"y":0.25,"z":0.125},"change_type":"door_opened","description":"Door\tB"}})"});
  cases.push_back(
      {MissionEvent::make(at(11), kind::MissionLifecycle{"started", "m-42"}),
       R"({"MissionLifecycle":{"timestamp":"2024-03-01T12:00:11Z","event_type":"started","mission_id":"m-42"}})"});
  cases.push_back(
      {MissionEvent::make(at(12), kind::KernelEvent{"oom_kill", "critical", "Out of memory",
                                                    "/var/log/kern.log", 4242u, "planner"}),
       R"({"KernelEvent":{"timestamp":"2024-03-01T12:00:12Z","event_type":"oom_kill","severity":"critical","description":"Out of memory","source_file":"/var/log/kern.log","process_id":4242,"process_name":"planner"}})"});
  cases.push_back(
      {MissionEvent::make(
           at(13),
           kind::LinuxLogEvent{"journald", "warning", "nav.service",
                               "gr\xc3\xbc\xc3\x9f \xe2\x9c\x93\x7f",
                               object({{"pid", JsonValue(std::numeric_limits<uint64_t>::max())}})}),
       "{\"LinuxLogEvent\":{\"timestamp\":\"2024-03-01T12:00:13Z\",\"log_source\":\"journald\","
       "\"log_level\":\"warning\",\"unit\":\"nav.service\",\"message\":\"gr\xc3\xbc\xc3\x9f "
       "\xe2\x9c\x93\x7f\",\"metadata\":{\"pid\":18446744073709551615}}}"});
  cases.push_back(
      {MissionEvent::make(at(14),
                          kind::HardwareEvent{"overheat", "motor_left", "high", "Motor at 85C"}),
       R"({"HardwareEvent":{"timestamp":"2024-03-01T12:00:14Z","event_type":"overheat","hardware_id":"motor_left","severity":"high","description":"Motor at 85C"}})"});
  cases.push_back(
      {MissionEvent::make(at(15), kind::ResourceMetric{"robot_1", "cpu", 87.5f, "%", 90.0f,
                                                       object({{"core", JsonValue(int64_t{2})}})}),
       R"({"ResourceMetric":{"timestamp":"2024-03-01T12:00:15Z","robot_id":"robot_1","metric_type":"cpu","value":87.5,"unit":"%","threshold":90.0,"metadata":{"core":2}}})"});
  cases.push_back(
      {MissionEvent::make(at(16), kind::DDSMetric{"participant_lost", "0f.1a", "medium",
                                                  object({{"count", JsonValue(int64_t{3})}})}),
       R"({"DDSMetric":{"timestamp":"2024-03-01T12:00:16Z","event_type":"participant_lost","participant_id":"0f.1a","severity":"medium","details":{"count":3}}})"});
  cases.push_back(
      {MissionEvent::make(
           at(17),
           kind::NetworkEvent{"link_down", "wlan0", "high", 1000u, std::nullopt,
                              std::numeric_limits<uint64_t>::max(), 0u, object({{"ssid", "lab"}})}),
       R"({"NetworkEvent":{"timestamp":"2024-03-01T12:00:17Z","event_type":"link_down","interface":"wlan0","severity":"high","rx_packets":1000,"tx_packets":null,"rx_bytes":18446744073709551615,"tx_bytes":0,"details":{"ssid":"lab"}}})"});
  cases.push_back(
      {MissionEvent::make(at(18), kind::ConfigurationEvent{"param_change", "max_vel", "0.5", "1.0",
                                                           "/etc/nav.yaml", "raised"}),
       R"({"ConfigurationEvent":{"timestamp":"2024-03-01T12:00:18Z","config_type":"param_change","parameter_name":"max_vel","old_value":"0.5","new_value":"1.0","config_file":"/etc/nav.yaml","description":"raised"}})"});
  cases.push_back(
      {MissionEvent::make(at(19), kind::ParameterValidationEvent{"max_vel", "1.0", "[0.1, 0.8]",
                                                                 "high", "out of range"}),
       R"({"ParameterValidationEvent":{"timestamp":"2024-03-01T12:00:19Z","parameter_name":"max_vel","current_value":"1.0","expected_range":"[0.1, 0.8]","severity":"high","message":"out of range"}})"});
  return cases;
}

TEST(MissionJson, EveryKindWithEveryField) {
  const std::vector<KindCase> cases = every_kind_in_full();
  ASSERT_EQ(cases.size(), kEventKindCount);
  for (size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(kind_name(cases[index].event.kind()));
    EXPECT_EQ(static_cast<size_t>(cases[index].event.kind()), index);
    EXPECT_EQ(event_json(cases[index].event), cases[index].json);
  }
}

TEST(MissionJson, AbsentOptionalsAreNull) {
  const struct {
    MissionEvent event;
    std::string json;
  } cases[] = {
      {MissionEvent::make(at(0), kind::RobotPose{"r", Pose{}, std::nullopt}),
       R"({"RobotPose":{"robot_id":"r","timestamp":"2024-03-01T12:00:00Z","pose":{"x":0.0,"y":0.0,"z":0.0,"qx":0.0,"qy":0.0,"qz":0.0,"qw":0.0},"confidence":null}})"},
      {MissionEvent::make(at(0), kind::NavigationDecision{"r", "stop", std::nullopt}),
       R"({"NavigationDecision":{"robot_id":"r","timestamp":"2024-03-01T12:00:00Z","decision_type":"stop","rationale":null}})"},
      {MissionEvent::make(at(0), kind::KernelEvent{"e", "low", "d", {}, {}, {}}),
       R"({"KernelEvent":{"timestamp":"2024-03-01T12:00:00Z","event_type":"e","severity":"low","description":"d","source_file":null,"process_id":null,"process_name":null}})"},
      {MissionEvent::make(at(0), kind::ResourceMetric{{}, "mem", 1.0f, "MB", {}, {}}),
       R"({"ResourceMetric":{"timestamp":"2024-03-01T12:00:00Z","robot_id":null,"metric_type":"mem","value":1.0,"unit":"MB","threshold":null,"metadata":null}})"},
      {MissionEvent::make(at(0), kind::NetworkEvent{"e", "eth0", "low", {}, {}, {}, {}, {}}),
       R"({"NetworkEvent":{"timestamp":"2024-03-01T12:00:00Z","event_type":"e","interface":"eth0","severity":"low","rx_packets":null,"tx_packets":null,"rx_bytes":null,"tx_bytes":null,"details":null}})"},
      {MissionEvent::make(at(0), kind::CameraFrame{"r", CameraFrame{}}),
       R"({"CameraFrame":{"robot_id":"r","timestamp":"2024-03-01T12:00:00Z","data":{"sensor_id":"","frame_id":"","width":0,"height":0,"encoding":"","image_data":[],"camera_info":null}}})"},
      {MissionEvent::make(at(0), kind::ConfigurationEvent{"c", {}, {}, {}, "f", {}}),
       R"({"ConfigurationEvent":{"timestamp":"2024-03-01T12:00:00Z","config_type":"c","parameter_name":null,"old_value":null,"new_value":null,"config_file":"f","description":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json(c.event), c.json);
}

// The number forms reach the document at each field's own width.
TEST(MissionJson, NumberFormsByFieldWidth) {
  const auto location_x = [](double x) {
    return event_json(MissionEvent::make(at(0), kind::EnvironmentalChange{{x, 0, 0}, "c", {}}));
  };
  const auto metric_value = [](float value) {
    return event_json(MissionEvent::make(at(0), kind::ResourceMetric{{}, "m", value, "u", {}, {}}));
  };
  const struct {
    double value;
    std::string_view text;
  } f64_cases[] = {
      {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {-0.0, "-0.0"},  {std::nan(""), "null"},
  };
  for (const auto& c : f64_cases) {
    EXPECT_NE(location_x(c.value).find("\"x\":" + std::string(c.text) + ","), std::string::npos)
        << c.text;
  }
  const struct {
    float value;
    std::string_view text;
  } f32_cases[] = {
      {0.000001f, "0.000001"},
      {1e13f, "1e+13"},
      {1e-7f, "1e-7"},
      {0.5f, "0.5"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : f32_cases) {
    EXPECT_NE(metric_value(c.value).find("\"value\":" + std::string(c.text) + ","),
              std::string::npos)
        << c.text;
  }
  EXPECT_NE(event_json(MissionEvent::make(at(0), kind::RobotPose{"r", Pose{}, 0.5f}))
                .find("\"confidence\":0.5}"),
            std::string::npos);
}

MissionRecord record_named(std::string name) {
  MissionRecord record;
  record.id = Uuid::from_bytes({0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f, 0xa1, 0x65, 0x70,
                                0x86, 0x77, 0x28, 0x95, 0x0e});
  record.name = std::move(name);
  record.created_at = UtcTimestamp::from_parts_unchecked(1717171717, 123'456'000);
  return record;
}

TEST(MissionJson, DocumentOfBagEvents) {
  MissionRecord record = record_named("run_42 (1717171717)");
  record.events.push_back(MissionEvent::make(
      at(0, 250'000'000),
      kind::LidarScan{
          "robot_1",
          LidarData{
              {}, std::nullopt, "laser_frame", -3.14159265f, 3.14159265f, 0.01f, 0.0f, 30.0f}}));
  record.events.push_back(MissionEvent::make(
      at(0, 500'000'000), kind::RobotPose{"robot_1", Pose{0, 0, 0, 0, 0, 0, 1.0}, 0.95f}));
  EXPECT_EQ(
      mission_to_json(record),
      R"json({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"run_42 (1717171717)","created_at":"2024-05-31T16:08:37.123456Z","events":[)json"
      R"({"LidarScan":{"robot_id":"robot_1","timestamp":"2024-03-01T12:00:00.250Z","data":{"ranges":[],"intensities":null,"frame_id":"laser_frame","min_angle":-3.1415927,"max_angle":3.1415927,"angle_increment":0.01,"range_min":0.0,"range_max":30.0}}},)"
      R"({"RobotPose":{"robot_id":"robot_1","timestamp":"2024-03-01T12:00:00.500Z","pose":{"x":0.0,"y":0.0,"z":0.0,"qx":0.0,"qy":0.0,"qz":0.0,"qw":1.0},"confidence":0.95}}]})");
}

TEST(MissionJson, DocumentWithoutEvents) {
  EXPECT_EQ(
      mission_to_json(record_named("quote\" and \x1f")),
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"quote\" and \u001f","created_at":"2024-05-31T16:08:37.123456Z","events":[]})");
}

// Events that share one body are written with their own timestamps, in record order.
TEST(MissionJson, SharedBodiesKeepTheirOwnTimestamps) {
  MissionRecord record = record_named("shared");
  const auto body = std::make_shared<const EventBody>(
      kind::RobotPose{"robot_1", Pose{0, 0, 0, 0, 0, 0, 1.0}, std::nullopt});
  record.events.push_back(MissionEvent::with_shared_body(at(2), body));
  record.events.push_back(MissionEvent::with_shared_body(at(1, 5), body));
  record.events.push_back(MissionEvent::make(at(0), kind::MissionLifecycle{"ended", "m"}));
  record.events.push_back(MissionEvent::with_shared_body(at(3), body));
  std::string expected =
      R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","name":"shared","created_at":"2024-05-31T16:08:37.123456Z","events":[)";
  const auto pose = [](std::string_view time) {
    return R"({"RobotPose":{"robot_id":"robot_1","timestamp":")" + std::string(time) +
           R"(","pose":{"x":0.0,"y":0.0,"z":0.0,"qx":0.0,"qy":0.0,"qz":0.0,"qw":1.0},"confidence":null}})";
  };
  expected +=
      pose("2024-03-01T12:00:02Z") + "," + pose("2024-03-01T12:00:01.000000005Z") + "," +
      R"({"MissionLifecycle":{"timestamp":"2024-03-01T12:00:00Z","event_type":"ended","mission_id":"m"}})" +
      "," + pose("2024-03-01T12:00:03Z") + "]}";
  EXPECT_EQ(mission_to_json(record), expected);
}

// More shared bodies than the writer keeps texts for, in an order that evicts each of them.
TEST(MissionJson, ManySharedBodiesMatchTheEventTexts) {
  MissionRecord record = record_named("many");
  std::vector<std::shared_ptr<const EventBody>> bodies;
  for (int i = 0; i < 11; ++i) {
    bodies.push_back(std::make_shared<const EventBody>(
        kind::NavigationDecision{"robot_" + std::to_string(i), "replan", std::nullopt}));
  }
  std::string expected_events;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      const size_t pick = round == 1 ? bodies.size() - 1 - i : i;
      record.events.push_back(
          MissionEvent::with_shared_body(at(round, static_cast<uint32_t>(i * 1000)), bodies[pick]));
      if (!expected_events.empty()) expected_events += ",";
      expected_events += event_json(record.events.back());
    }
  }
  const std::string document = mission_to_json(record);
  EXPECT_EQ(document.substr(document.find("\"events\":[") + 10), expected_events + "]}");
  EXPECT_NE(
      expected_events.find(
          R"({"NavigationDecision":{"robot_id":"robot_10","timestamp":"2024-03-01T12:00:01Z",)"),
      std::string::npos);
}

}  // namespace
}  // namespace vantorel::core

namespace vantorel::core {
namespace {

bool whole_utf8_characters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if ((lead & 0xC0) == 0x80) return false;
    i += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i > text.size()) return false;
  }
  return true;
}

// Pieces join to the whole document, each a run of whole UTF-8 characters; a refusal stops.
TEST(MissionJson, WrittenInPiecesOfWholeCharacters) {
  MissionRecord record = record_named("pieces");
  for (int i = 0; i < 40; ++i) {
    record.events.push_back(MissionEvent::make(
        at(i), kind::NavigationDecision{"robot_\xc3\xa9\xe2\x82\xac\xf0\x9f\xa4\x96", "replan",
                                        std::string(static_cast<size_t>(i), 'x')}));
  }
  const std::string whole = mission_to_json(record);
  for (size_t piece_bytes : {size_t{1}, size_t{7}, size_t{100}, whole.size() * 2}) {
    std::string joined;
    size_t pieces = 0;
    ASSERT_TRUE(write_mission_json(record, piece_bytes, [&](std::string_view piece) {
      EXPECT_TRUE(whole_utf8_characters(piece)) << piece;
      joined += piece;
      ++pieces;
      return true;
    }));
    EXPECT_EQ(joined, whole);
    if (piece_bytes < whole.size()) {
      EXPECT_GT(pieces, 10u);
    }
  }
  size_t calls = 0;
  EXPECT_FALSE(write_mission_json(record, 10, [&](std::string_view) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3u);
}

}  // namespace
}  // namespace vantorel::core
