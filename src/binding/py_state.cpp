// What the package's `Recording.at` and `Recording.series` ask of a loaded recording: the
// readings at an instant and one field of a topic's events, through the recording's time index.
#include "binding/py_recording.h"

#include <cstring>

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
  PyRef readings = PyRef::steal(PyList_New(0));
  PyRef fixes = PyRef::steal(PyList_New(0));
  if (!readings || !fixes) return {};
  for (uint32_t topic = 0; topic < index.topic_count(); ++topic) {
    const auto latest = index.latest(topic, time_ns);
    if (latest) {
      PyRef row = PyRef::steal(
          Py_BuildValue("(IILNN)", topic, *latest, static_cast<long long>(index.time_of(*latest)),
                        optional_nanos(index.stale_after_ns(topic)).release(),
                        to_python(core::JsonValue(core::reading_of(events[*latest]))).release()));
      if (!row || PyList_Append(readings.get(), row.get()) != 0) return {};
    }
    const auto fix = index.latest_fix(topic, time_ns);
    if (fix) {
      PyRef row = PyRef::steal(Py_BuildValue(
          "(IIN)", topic, *fix, optional_nanos(index.stale_after_ns(topic)).release()));
      if (!row || PyList_Append(fixes.get(), row.get()) != 0) return {};
    }
  }
  PyRef logs = to_python(static_cast<unsigned long long>(index.logs_until(time_ns)));
  PyRef diagnostics = list_of(index.diagnostics_at(time_ns));
  if (!logs || !diagnostics) return {};
  return PyRef::steal(PyTuple_Pack(4, readings.get(), fixes.get(), logs.get(), diagnostics.get()));
}

PyResult<PyRef> recording_event_values(const RecordingState& state, long long position) {
  const auto events = state.recording->mission.events.distinct();
  if (position < 0 || static_cast<size_t>(position) >= events.size()) {
    return fail(value_error("no event at that position"));
  }
  const core::MissionEvent& event = events[static_cast<size_t>(position)];
  PyRef bytes;
  if (const auto* scan = event.get_if<core::kind::LidarScan>()) {
    const auto& ranges = scan->data.ranges;
    bytes = native_bytes<float>(ranges.size(), [&](float* out) {
      if (!ranges.empty()) std::memcpy(out, ranges.data(), ranges.size() * sizeof(float));
    });
  } else if (const auto* costmap = event.get_if<core::kind::CostmapUpdate>()) {
    const auto& cells = costmap->data.data;
    bytes = native_bytes<uint8_t>(cells.size(), [&](uint8_t* out) {
      if (!cells.empty()) std::memcpy(out, cells.data(), cells.size());
    });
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
  const auto read = kind ? core::series_field(*kind, field) : std::nullopt;
  if (!read) return none();  // the package looks further, or says which fields there are
  const core::TimeIndex& index = state.time_index();
  const auto positions = index.events_of(static_cast<uint32_t>(*found));
  const auto events = state.recording->mission.events.distinct();
  // Every message of the topic became an event unless some did not decode: then their own
  // times, else the topic's.
  const auto& all_times = state.recording->topics[*found].times_ns;
  PyRef times = native_bytes<int64_t>(positions.size(), [&](int64_t* out) {
    if (all_times.size() == positions.size()) {
      if (!all_times.empty())
        std::memcpy(out, all_times.data(), all_times.size() * sizeof(int64_t));
      return;
    }
    for (size_t i = 0; i < positions.size(); ++i) out[i] = index.time_of(positions[i]);
  });
  if (!times) return fail(already_set());
  PyRef values = native_bytes<double>(
      positions.size(), [&](double* out) { core::read_series(events, positions, *read, out); });
  if (!values) return fail(already_set());
  PyRef pair = PyRef::steal(PyTuple_Pack(2, times.get(), values.get()));
  if (!pair) return fail(already_set());
  return pair;
}

PyResult<PyRef> recording_series_fields(const RecordingState& state, long long topic) {
  auto found = topic_at(state, topic);
  if (!found) return fail(found.error());
  const auto& kind = state.timelines[*found].kind;
  if (!kind) return list_of(std::vector<std::string_view>{});
  return list_of(core::series_fields(*kind));
}

}  // namespace vantorel::binding
