// What the package's `Recording.at` and `Recording.series` ask of a loaded recording: the
// readings at an instant and one field of a topic's events, through the recording's time index.
#include "binding/py_recording.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/parts.h"
#include "core/time_index.h"

namespace vantorel::binding {
namespace {

PyRef optional_nanos(const std::optional<int64_t>& nanos) {
  return nanos ? to_python(static_cast<long long>(*nanos)) : none();
}

// Bytes of `count` elements, filled by `fill` in place.
template <class T, class Fill>
PyRef native_bytes(size_t count, Fill fill) {
  PyRef bytes =
      PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(T))));
  if (!bytes) return {};
  fill(reinterpret_cast<T*>(PyBytes_AS_STRING(bytes.get())));
  return bytes;
}

template <class T>
PyRef bytes_of(std::span<const T> items) {
  return native_bytes<T>(items.size(), [&](T* out) {
    if (!items.empty()) std::memcpy(out, items.data(), items.size_bytes());
  });
}

// A topic's battery states or velocity commands as a series, None for a field they lack.
PyResult<PyRef> observation_series(const core::TimeIndex& index, uint32_t topic,
                                   const std::string& field) {
  std::vector<int64_t> times;
  std::vector<double> values;
  if (!index.observation_series(topic, field, times, values)) return none();
  PyRef times_bytes = bytes_of<int64_t>(times);
  PyRef values_bytes = bytes_of<double>(values);
  if (!times_bytes || !values_bytes) return fail(already_set());
  PyRef pair = PyRef::steal(PyTuple_Pack(2, times_bytes.get(), values_bytes.get()));
  if (!pair) return fail(already_set());
  return pair;
}

// The frame a pose topic states, "" where it never says.
std::string_view pose_frame(const core::Observations& observations, uint32_t topic) {
  const auto& frames = observations.pose_frames;
  const auto found = std::ranges::lower_bound(frames, topic, {}, &core::PoseFrame::topic);
  return found != frames.end() && found->topic == topic ? std::string_view(found->frame_id) : "";
}

PyResult<size_t> topic_at(const RecordingState& state, long long topic) {
  if (topic < 0 || static_cast<size_t>(topic) >= state.timelines.size()) {
    return fail(value_error("no topic at that position"));
  }
  return static_cast<size_t>(topic);
}

}  // namespace

const core::TimeIndex& RecordingState::time_index() const {
  if (!time_index_) time_index_ = std::make_shared<const core::TimeIndex>(context());
  return *time_index_;
}

PyRef recording_state_at(const RecordingState& state, long long time_ns) {
  const core::TimeIndex& index = state.time_index();
  const auto events = state.recording->mission.events.distinct();
  const core::Observations& observations = state.recording->observations;
  PyRef readings = PyRef::steal(PyList_New(0));
  PyRef fixes = PyRef::steal(PyList_New(0));
  PyRef batteries = PyRef::steal(PyList_New(0));
  PyRef commands = PyRef::steal(PyList_New(0));
  if (!readings || !fixes || !batteries || !commands) return {};
  const auto append = [](const PyRef& list, PyRef row) {
    return row && PyList_Append(list.get(), row.get()) == 0;
  };
  for (uint32_t topic = 0; topic < index.topic_count(); ++topic) {
    const auto stale_after = [&] { return optional_nanos(index.stale_after_ns(topic)).release(); };
    if (const auto latest = index.latest(topic, time_ns)) {
      core::JsonValue::Object reading = core::reading_of(events[*latest]);
      if (events[*latest].kind() == core::EventKind::kRobotPose) {
        reading["frame_id"] = std::string(pose_frame(observations, topic));
      }
      PyRef row = PyRef::steal(
          Py_BuildValue("(IILNN)", topic, *latest, static_cast<long long>(index.time_of(*latest)),
                        stale_after(), to_python(core::JsonValue(std::move(reading))).release()));
      if (!append(readings, std::move(row))) return {};
    }
    if (const auto fix = index.latest_fix(topic, time_ns)) {
      if (!append(fixes, PyRef::steal(Py_BuildValue("(IIN)", topic, *fix, stale_after())))) {
        return {};
      }
    }
    if (const auto battery = index.latest_battery(topic, time_ns)) {
      const core::BatteryReading& b = observations.batteries[*battery];
      PyRef row = PyRef::steal(Py_BuildValue(
          "(ILNddBBNL)", topic, static_cast<long long>(b.time_ns), stale_after(),
          static_cast<double>(b.voltage), static_cast<double>(b.percentage), b.power_supply_status,
          b.power_supply_health, PyBool_FromLong(b.present ? 1 : 0),
          static_cast<long long>(index.battery_status_since(*battery))));
      if (!append(batteries, std::move(row))) return {};
    }
    if (const auto command = index.latest_command(topic, time_ns)) {
      const core::VelocityCommand& v = observations.velocity_commands[*command];
      PyRef row = PyRef::steal(Py_BuildValue("(ILNddd)", topic, static_cast<long long>(v.time_ns),
                                             stale_after(), v.linear_x, v.linear_y, v.angular_z));
      if (!append(commands, std::move(row))) return {};
    }
  }
  PyRef logs = to_python(static_cast<unsigned long long>(index.logs_until(time_ns)));
  PyRef diagnostics = list_of(index.diagnostics_at(time_ns), [&](uint32_t status) {
    return PyRef::steal(Py_BuildValue(
        "(IN)", status, optional_nanos(index.diagnostic_stale_after_ns(status)).release()));
  });
  if (!logs || !diagnostics) return {};
  return PyRef::steal(PyTuple_Pack(6, readings.get(), fixes.get(), logs.get(), diagnostics.get(),
                                   batteries.get(), commands.get()));
}

PyRef recording_track_at(const RecordingState& state, long long time_ns) {
  PyRef rows = PyRef::steal(PyList_New(0));
  if (!rows) return {};
  for (const core::RobotTrack& track : state.tracks()) {
    const auto after = std::ranges::upper_bound(track.points, static_cast<int64_t>(time_ns), {},
                                                &core::TrackPoint::time_ns);
    if (after == track.points.begin()) continue;
    const core::TrackPoint& point = *(after - 1);
    PyRef row = PyRef::steal(Py_BuildValue("(NLddd)", to_python(track.robot).release(),
                                           static_cast<long long>(point.time_ns), point.x, point.y,
                                           point.yaw));
    if (!row || PyList_Append(rows.get(), row.get()) != 0) return {};
  }
  return rows;
}

PyResult<PyRef> recording_event_values(const RecordingState& state, long long position) {
  const auto events = state.recording->mission.events.distinct();
  if (position < 0 || static_cast<size_t>(position) >= events.size()) {
    return fail(value_error("no event at that position"));
  }
  const core::MissionEvent& event = events[static_cast<size_t>(position)];
  PyRef bytes;
  if (const auto* scan = event.get_if<core::kind::LidarScan>()) {
    bytes = bytes_of<float>(scan->data.ranges);
  } else if (const auto* costmap = event.get_if<core::kind::CostmapUpdate>()) {
    bytes = bytes_of<uint8_t>(costmap->data.data);
  } else {
    return fail(value_error("the event holds no array"));
  }
  if (!bytes) return fail(already_set());
  return bytes;
}

PyResult<PyRef> recording_series(const RecordingState& state, long long topic, std::string field) {
  auto found = topic_at(state, topic);
  if (!found) return fail(found.error());
  const auto& kind = state.timelines[*found].kind;
  const core::TimeIndex& index = state.time_index();
  if (!kind) return observation_series(index, static_cast<uint32_t>(*found), field);
  const auto read = core::series_field(*kind, field);
  if (!read) return none();  // the package looks further, or says which fields there are
  const auto positions = index.events_of(static_cast<uint32_t>(*found));
  const auto events = state.recording->mission.events.distinct();
  // Every message of the topic became an event unless some did not decode: then their own
  // times, else the topic's.
  const auto& all_times = state.recording->topics[*found].times_ns;
  const bool own_times = all_times.size() == positions.size();
  PyRef times = native_bytes<int64_t>(positions.size(), [](int64_t*) {});
  PyRef values = native_bytes<double>(positions.size(), [](double*) {});
  if (!times || !values) return fail(already_set());
  auto* times_out = reinterpret_cast<int64_t*>(PyBytes_AS_STRING(times.get()));
  auto* values_out = reinterpret_cast<double*>(PyBytes_AS_STRING(values.get()));
  // A long series is read in parts side by side: its walk waits on memory (each value is in an
  // event body of its own), which several cores reach faster than one.
  core::in_parts(positions.size(), [&](size_t first, size_t last) {
    if (own_times) {
      std::memcpy(times_out + first, all_times.data() + first, (last - first) * sizeof(int64_t));
    } else {
      for (size_t i = first; i < last; ++i) times_out[i] = index.time_of(positions[i]);
    }
    core::read_series(events, positions.subspan(first, last - first), *read, values_out + first);
  });
  PyRef pair = PyRef::steal(PyTuple_Pack(2, times.get(), values.get()));
  if (!pair) return fail(already_set());
  return pair;
}

PyResult<PyRef> recording_series_fields(const RecordingState& state, long long topic) {
  auto found = topic_at(state, topic);
  if (!found) return fail(found.error());
  const auto& kind = state.timelines[*found].kind;
  if (!kind) return list_of(state.time_index().observation_fields(static_cast<uint32_t>(*found)));
  return list_of(core::series_fields(*kind));
}

}  // namespace vantorel::binding
