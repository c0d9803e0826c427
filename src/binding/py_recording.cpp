// Recordings for the package's `vantorel.open`: the private module's Recording class. It holds
// one loaded recording, read-only, and the Mission made from it shares its events.
#include "binding/py_recording.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "adapters/bag_summary.h"
#include "binding/diagnostics.h"
#include "binding/py_messages.h"
#include "core/incidents.h"
#include "core/time.h"

namespace vantorel::binding {
namespace {

using adapters::Recording;

PyRef topic_row(const adapters::TopicRecord& topic) {
  PyRef fields[] = {
      to_python(topic.name),
      to_python(topic.type),
      to_python(topic.robot),
      to_python(topic.became),
      PyRef::steal(PyBool_FromLong(topic.decoded ? 1 : 0)),
      to_python(static_cast<unsigned long long>(topic.count)),
      to_python(static_cast<unsigned long long>(topic.bytes)),
      to_python(static_cast<unsigned long long>(topic.undecodable)),
      topic.first_ns ? to_python(static_cast<long long>(*topic.first_ns)) : none(),
      topic.last_ns ? to_python(static_cast<long long>(*topic.last_ns)) : none(),
      to_python(topic.serialization_format),
      to_python(topic.offered_qos_profiles),
  };
  return tuple_of(fields);
}

}  // namespace

RecordingState::RecordingState(std::shared_ptr<const Recording> loaded)
    : recording(std::move(loaded)) {
  timelines.reserve(recording->topics.size());
  for (const adapters::TopicRecord& topic : recording->topics) {
    std::optional<core::EventKind> kind;
    for (size_t k = 0; k < core::kEventKindCount; ++k) {
      if (core::event_type_text(static_cast<core::EventKind>(k)) == topic.became) {
        kind = static_cast<core::EventKind>(k);
      }
    }
    timelines.push_back({.name = topic.name,
                         .type = topic.type,
                         .robot = topic.robot,
                         .kind = kind,
                         .times_ns = topic.times_ns,
                         .became = topic.became,
                         .decoded = topic.decoded,
                         .stamps_ns = topic.stamps_ns});
  }
  id_text = recording->mission.id.to_string();
}

core::IncidentContext RecordingState::context() const {
  return {.recording_id = id_text,
          .topics = timelines,
          .events = recording->mission.events.distinct(),  // a recording repeats no event
          .event_topics = recording->event_topics,
          .observations = &recording->observations,
          .settings = settings_.get(),
          .sliced = sliced_,
          .bag_start_ns = bag_start_ns_};
}

bool RecordingState::set_slice(std::optional<int64_t> bag_start_ns) const {
  if (incidents_) return false;
  sliced_ = true;
  bag_start_ns_ = bag_start_ns;
  return true;
}

bool RecordingState::set_incident_settings(core::IncidentSettings settings) const {
  if (incidents_) return false;
  settings_ = std::make_shared<const core::IncidentSettings>(std::move(settings));
  return true;
}

const std::vector<core::Incident>& RecordingState::incidents() const {
  if (!incidents_) {
    incidents_ = std::make_shared<const std::vector<core::Incident>>(
        core::find_incidents(context(), &incident_warnings_));
  }
  return *incidents_;
}

const std::vector<std::string>& RecordingState::incident_warnings() const {
  incidents();
  return incident_warnings_;
}

const std::vector<core::RobotTrack>& RecordingState::tracks() const {
  if (!tracks_) {
    tracks_ = std::make_shared<const std::vector<core::RobotTrack>>(core::robot_tracks(
        recording->mission.events.distinct(), recording->event_topics, recording->observations));
  }
  return *tracks_;
}

PyResult<PyRef> recording_mission(const RecordingState& state) {
  // The Mission shares the recording's events: its record lives as long as either holds it.
  std::shared_ptr<const core::MissionRecord> record(state.recording, &state.recording->mission);
  return make_mission(std::move(record));
}

std::string recording_id(const RecordingState& state) { return state.id_text; }

PyRef recording_topics(const RecordingState& state) {
  return list_of(state.recording->topics, topic_row);
}

PyRef recording_storage_ids(const RecordingState& state) {
  return list_of(state.recording->storage_ids);
}

unsigned long long recording_unread_tail_bytes(const RecordingState& state) {
  return state.recording->unread_tail_bytes;
}

PyRef recording_warnings(const RecordingState& state) {
  std::vector<std::string> warnings = state.recording->warnings;
  for (std::string& warning : core::clock_jump_warnings(state.context())) {
    warnings.push_back(std::move(warning));
  }
  return list_of(warnings);
}

std::string recording_chunk_compression(const RecordingState& state) {
  return state.recording->chunk_compression;
}

PyResult<PyRef> recording_topic_times(const RecordingState& state, long long index) {
  const auto& topics = state.recording->topics;
  if (index < 0 || static_cast<size_t>(index) >= topics.size()) {
    return fail(value_error("no topic at that position"));
  }
  const std::vector<int64_t>& times = topics[static_cast<size_t>(index)].times_ns;
  PyRef bytes = PyRef::steal(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(times.size() * sizeof(int64_t))));
  if (!bytes) return fail(already_set());
  if (!times.empty()) {
    std::memcpy(PyBytes_AS_STRING(bytes.get()), times.data(), times.size() * sizeof(int64_t));
  }
  return bytes;
}

PyRef recording_gnss(const RecordingState& state) {
  return list_of(state.recording->observations.gnss, [](const core::GnssFix& fix) {
    PyRef fields[] = {to_python(static_cast<long long>(fix.time_ns)),
                      to_python(static_cast<unsigned long long>(fix.topic)),
                      to_python(fix.latitude),
                      to_python(fix.longitude),
                      to_python(fix.altitude),
                      to_python(static_cast<long long>(fix.status))};
    return tuple_of(fields);
  });
}

PyRef recording_logs(const RecordingState& state) {
  return list_of(state.recording->observations.logs, [](const core::LogEntry& entry) {
    PyRef fields[] = {to_python(static_cast<long long>(entry.time_ns)),
                      to_python(static_cast<unsigned long long>(entry.level)),
                      to_python(entry.node), to_python(entry.message)};
    return tuple_of(fields);
  });
}

PyRef recording_diagnostics(const RecordingState& state) {
  return list_of(state.recording->observations.diagnostics,
                 [](const core::DiagnosticStatus& status) {
                   PyRef fields[] = {to_python(static_cast<long long>(status.time_ns)),
                                     to_python(static_cast<unsigned long long>(status.level)),
                                     to_python(status.name), to_python(status.message),
                                     to_python(status.hardware_id)};
                   return tuple_of(fields);
                 });
}

PyRef recording_track(const RecordingState& state) {
  PyRef rows = PyRef::steal(PyList_New(0));
  if (!rows) return {};
  for (const core::RobotTrack& track : state.tracks()) {
    PyRef robot = to_python(track.robot);
    if (!robot) return {};
    for (const core::TrackPoint& point : track.points) {
      PyRef fields[] = {PyRef::borrow(robot.get()),
                        to_python(static_cast<long long>(point.time_ns)), to_python(point.x),
                        to_python(point.y)};
      PyRef row = tuple_of(fields);
      if (!row || PyList_Append(rows.get(), row.get()) != 0) return {};
    }
  }
  return rows;
}

PyRef recording_track_frames(const RecordingState& state) {
  return list_of(state.tracks(), [](const core::RobotTrack& track) {
    PyRef fields[] = {to_python(track.robot), to_python(track.frame), to_python(track.source)};
    return tuple_of(fields);
  });
}

// A recording's times are 64-bit nanoseconds: a date outside them is refused, never wrapped.
constexpr std::string_view kRecordingTimes =
    "1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z";

PyResult<long long> parse_time_ns(std::string text) {
  auto instant = core::parse_rfc3339(text);
  if (!instant) return fail(value_error(std::string(core::message(instant.error()))));
  const core::Int128 nanos = instant->total_nanos();
  if (nanos < std::numeric_limits<int64_t>::min() || nanos > std::numeric_limits<int64_t>::max()) {
    return fail(value_error("time " + text + " is outside the times a recording can hold (" +
                            std::string(kRecordingTimes) + ")"));
  }
  return static_cast<long long>(nanos);
}

}  // namespace vantorel::binding

namespace vantorel::binding {
namespace {

PyRef incident_form(const RecordingState& state, const core::Incident& incident) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  auto set = [&](const char* key, PyRef value) {
    return value && PyDict_SetItemString(dict.get(), key, value.get()) == 0;
  };
  const bool complete =
      set("id", to_python(incident.id)) && set("kind", to_python(incident.kind)) &&
      set("topic",
          incident.topic ? to_python(state.recording->topics[*incident.topic].name) : none()) &&
      set("robot", to_python(incident.robot)) &&
      set("start_ns", to_python(static_cast<long long>(incident.start_ns))) &&
      set("end_ns", to_python(static_cast<long long>(incident.end_ns))) &&
      set("count", to_python(static_cast<unsigned long long>(incident.count))) &&
      set("severity", to_python(incident.severity)) &&
      set("evidence", to_python(core::JsonValue(incident.evidence))) &&
      set("summary", to_python(incident.summary)) &&
      set("explanation", to_python(incident.explanation)) &&
      set("actions", list_of(incident.actions));
  if (!complete) return {};
  return dict;
}

}  // namespace

PyRef recording_incident_warnings(const RecordingState& state) {
  return list_of(state.incident_warnings());
}

PyRef recording_incidents(const RecordingState& state) {
  return list_of(state.incidents(),
                 [&](const core::Incident& incident) { return incident_form(state, incident); });
}

PyResult<PyRef> recording_why(const RecordingState& state, long long index) {
  const auto& incidents = state.incidents();
  if (index < 0 || static_cast<size_t>(index) >= incidents.size()) {
    return fail(value_error("no incident at that position"));
  }
  return to_python(core::why(state.context(), incidents[static_cast<size_t>(index)]));
}

PyRef recording_why_at(const RecordingState& state, long long time_ns) {
  return to_python(core::why_at(state.context(), state.incidents(), time_ns));
}

// (rhythm, reason, period_s, silent_share) per topic. The texts are a few static ones, made
// once each: a recording of 242,000 topics would otherwise make half a million strings.
PyRef recording_rhythms(const RecordingState& state) {
  const std::vector<core::TopicRhythm> rows = core::topic_rhythms(state.context());
  PyRef periodic = to_python(std::string_view("periodic"));
  PyRef event_driven = to_python(std::string_view("event-driven"));
  std::vector<std::pair<std::string_view, PyRef>> reasons;
  return list_of(rows, [&](const core::TopicRhythm& row) -> PyRef {
    auto reason = std::ranges::find_if(reasons, [&](const auto& made) {
      return made.first.data() == row.reason.data() && made.first.size() == row.reason.size();
    });
    if (reason == reasons.end()) {
      reasons.emplace_back(row.reason, to_python(row.reason));
      reason = std::prev(reasons.end());
    }
    PyRef fields[] = {
        PyRef::borrow(row.rhythm == core::RhythmClass::kPeriodic ? periodic.get()
                                                                 : event_driven.get()),
        PyRef::borrow(reason->second.get()),
        row.period_ns ? to_python(static_cast<double>(*row.period_ns) / 1e9) : none(),
        row.silent_share ? to_python(*row.silent_share) : none(),
    };
    return tuple_of(fields);
  });
}

PyRef recording_checked(const RecordingState& state) {
  return to_python(core::checked_summary(state.context()));
}

namespace {

template <class Number>
std::optional<Number> number_of(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One override row into the settings; false for a row it does not know or cannot read.
bool apply_setting(core::IncidentSettings& settings, std::string_view setting,
                   const std::string& name, std::string_view value) {
  if (setting == "rhythm" && (value == "event" || value == "periodic")) {
    settings.rhythm_class[name] =
        value == "event" ? core::RhythmClass::kEventDriven : core::RhythmClass::kPeriodic;
    return true;
  }
  if (setting == "ignore") {
    settings.ignored_topics[name].emplace(value);
    return true;
  }
  if (setting == "gap_threshold_ns") {
    const auto threshold = number_of<int64_t>(value);
    if (!threshold || *threshold <= 0) return false;
    settings.gap_threshold_ns[name] = *threshold;
    return true;
  }
  if (setting == "footprint_radius_m") {
    const auto radius = number_of<double>(value);
    if (!radius || !(*radius > 0) || !std::isfinite(*radius)) return false;
    settings.footprint_radius_m[name] = *radius;
    return true;
  }
  if (setting == "near_collision_clearance_m") {
    const auto margin = number_of<double>(value);
    if (!margin || !(*margin >= 0) || !std::isfinite(*margin)) return false;
    settings.near_clearance_by_robot_m[name] = *margin;
    return true;
  }
  return false;
}

}  // namespace

PyResult<PyRef> recording_set_slice(const RecordingState& state, AnyObject bag_start_ns) {
  PyResult<std::optional<int64_t>> start = optional_time(bag_start_ns, "bag_start_ns");
  if (!start) return fail(std::move(start.error()));
  if (!state.set_slice(*start)) {
    return fail(runtime_error("a slice is set before the incidents are found"));
  }
  return none();
}

PyResult<PyRef> recording_set_incident_settings(const RecordingState& state,
                                                std::vector<std::string> settings,
                                                std::vector<std::string> names,
                                                std::vector<std::string> values) {
  if (settings.size() != names.size() || settings.size() != values.size()) {
    return fail(value_error("settings, names and values must be as long as each other"));
  }
  core::IncidentSettings made;
  for (size_t i = 0; i < settings.size(); ++i) {
    if (!apply_setting(made, settings[i], names[i], values[i])) {
      return fail(value_error("incident setting " + settings[i] + " of " + names[i] +
                              " cannot be " + values[i]));
    }
  }
  if (!state.set_incident_settings(std::move(made))) {
    return fail(runtime_error("incident settings are set before the incidents are found"));
  }
  return none();
}

}  // namespace vantorel::binding

namespace vantorel::binding {
namespace {

PyMethodDef kRecordingMethods[] = {
    method<RecordingState, "Recording.mission", &recording_mission>("The Mission of the events"),
    method<RecordingState, "Recording.id", &recording_id>("Stable id of the recording"),
    method<RecordingState, "Recording.topics", &recording_topics>("One row per topic"),
    method<RecordingState, "Recording.storage_ids", &recording_storage_ids>("Storage of each file"),
    method<RecordingState, "Recording.unread_tail_bytes", &recording_unread_tail_bytes>(
        "Bytes at the end of a file cut short"),
    method<RecordingState, "Recording.chunk_compression", &recording_chunk_compression>(
        "Compression of MCAP chunks"),
    method<RecordingState, "Recording.warnings", &recording_warnings>("What the read noticed"),
    method<RecordingState, "Recording.topic_times", &recording_topic_times, "index">(
        "Receive times of a topic, as native int64 bytes"),
    method<RecordingState, "Recording.gnss", &recording_gnss>("Satellite fixes"),
    method<RecordingState, "Recording.logs", &recording_logs>("Log lines"),
    method<RecordingState, "Recording.diagnostics", &recording_diagnostics>("Diagnostic statuses"),
    method<RecordingState, "Recording.track", &recording_track>("Positions of each robot"),
    method<RecordingState, "Recording.track_frames", &recording_track_frames>(
        "The frame and source of each robot's positions"),
    method<RecordingState, "Recording.incidents", &recording_incidents>("Incidents"),
    method<RecordingState, "Recording.incident_warnings", &recording_incident_warnings>(
        "What the incident rules noticed that is no incident"),
    method<RecordingState, "Recording.why", &recording_why, "index">("Evidence around an incident"),
    method<RecordingState, "Recording.why_at", &recording_why_at, "time_ns">(
        "Evidence around the incident nearest a time"),
    method<RecordingState, "Recording.checked", &recording_checked>("What could be checked"),
    method<RecordingState, "Recording.set_incident_settings", &recording_set_incident_settings,
           "settings", "names", "values">("Overrides of the incident settings, before use"),
    method<RecordingState, "Recording.set_slice", &recording_set_slice, "bag_start_ns">(
        "The events are a slice of a bag starting then, before use"),
    method<RecordingState, "Recording.rhythms", &recording_rhythms>("Rhythm class of each topic"),
    method<RecordingState, "Recording.state_at", &recording_state_at, "time_ns">(
        "Each topic's latest reading at a time"),
    method<RecordingState, "Recording.track_at", &recording_track_at, "time_ns">(
        "Each robot's last track point at a time"),
    method<RecordingState, "Recording.event_values", &recording_event_values, "position">(
        "A scan's ranges or a costmap's cells, as native bytes"),
    method<RecordingState, "Recording.series", &recording_series, "topic", "field">(
        "One field of a topic's events, as native bytes"),
    method<RecordingState, "Recording.series_fields", &recording_series_fields, "topic">(
        "The field paths of a topic's events"),
    method<RecordingState, "Recording.definitions", &recording_definitions>(
        "The definition of each topic's type"),
    method<RecordingState, "Recording.read_messages", &recording_read_messages, "topics", "start",
           "end", "errors", "error_class">(
        "An iterator of (topic, time_ns, Message) of these topics from start up to end, in time "
        "order; errors=\"skip\" leaves out what does not decode, \"raise\" raises error_class"),
    kEndOfMethods,
};

}  // namespace

const ClassSpec& recording_class() {
  static const ClassSpec spec = [] {
    ClassSpec made =
        class_spec<RecordingState>("Recording", "A loaded recording", kRecordingMethods);
    made.module_name = "vantorel._native";
    return made;
  }();
  return spec;
}

namespace {

// The bag files of a sequence of paths (str, bytes or os.PathLike); none with an error set.
std::optional<std::vector<adapters::BagFile>> bag_files(AnyObject paths,
                                                        const std::string& message_compression) {
  PyRef items = PyRef::steal(PySequence_Fast(paths.object, "paths must be a sequence"));
  if (!items) return std::nullopt;
  std::vector<adapters::BagFile> files;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    auto path = detail::convert_path(PySequence_Fast_GET_ITEM(items.get(), i));
    if (!path) return std::nullopt;
    files.push_back({std::move(path->bytes), message_compression});
  }
  return files;
}

}  // namespace

PyResult<PyRef> open_recording(AnyObject paths, std::string message_compression, long long decode,
                               std::string name, std::string default_robot, long long cores,
                               long long max_memory, AnyObject topics, AnyObject start,
                               AnyObject end) {
  auto files = bag_files(paths, message_compression);
  if (!files) return fail(already_set());
  adapters::RecordingOptions options;
  options.decode = decode != 0;
  options.name = std::move(name);
  options.default_robot = std::move(default_robot);
  if (cores < 0 || cores > std::numeric_limits<unsigned>::max()) {
    return fail(value_error("cores must be 0 (all) or a count of cores"));
  }
  options.cores = static_cast<unsigned>(cores);
  if (max_memory < 0) return fail(value_error("max_memory must be 0 (the machine's) or bytes"));
  options.max_memory = static_cast<uint64_t>(max_memory);
  auto first = optional_time(start, "start");
  if (!first) return fail(std::move(first.error()));
  auto last = optional_time(end, "end");
  if (!last) return fail(std::move(last.error()));
  if (topics.object != Py_None || *first || *last) {
    adapters::RecordingSlice slice{std::nullopt, *first, *last};
    if (topics.object != Py_None) {
      slice.topics = detail::convert_text_list(topics.object);
      if (!slice.topics) return fail(already_set());
    }
    options.slice = std::move(slice);
  }

  // Reads without the interpreter lock; the session takes it back to log and to check signals.
  PythonLoadSession session;
  options.interruption = &session;
  options.sink = &session;
  auto loaded = without_interpreter_lock([&] { return adapters::load_recording(*files, options); });
  if (session.raise_pending()) return fail(already_set());
  if (!loaded) {
    const adapters::Status& status = loaded.error();
    // An interruption without a pending signal has no bag to blame.
    if (status.code() == adapters::Status::Code::kInterrupted) {
      return fail(runtime_error(status.message()));
    }
    return fail(bag_error(status.message(), adapters::kind_text(status.code())));
  }
  return wrap(RecordingState(std::make_shared<const adapters::Recording>(std::move(*loaded))));
}

PyResult<PyRef> bag_summary(AnyObject paths, std::string message_compression) {
  auto files = bag_files(paths, message_compression);
  if (!files) return fail(already_set());
  PythonLoadSession session;
  auto summary =
      without_interpreter_lock([&] { return adapters::summarize_bag(*files, &session); });
  if (session.raise_pending()) return fail(already_set());
  if (!summary) {
    const adapters::Status& status = summary.error();
    if (status.code() == adapters::Status::Code::kInterrupted) {
      return fail(runtime_error(status.message()));
    }
    return fail(bag_error(status.message(), adapters::kind_text(status.code())));
  }
  if (!*summary) return none();

  using core::JsonValue;
  const adapters::BagSummary& bag = **summary;
  const adapters::StorageSummary& totals = bag.totals;
  const auto optional_int = [](const auto& value) {
    return value ? JsonValue(static_cast<int64_t>(*value)) : JsonValue();
  };
  JsonValue::Array topics, chunks, attachments, metadata;
  for (const auto& topic : bag.topics) {
    topics.push_back(JsonValue::Object{{"name", topic.stored.name},
                                       {"type", topic.stored.type},
                                       {"serialization_format", topic.stored.serialization_format},
                                       {"offered_qos_profiles", topic.stored.offered_qos_profiles},
                                       {"count", topic.count},
                                       {"bytes", optional_int(topic.bytes)}});
  }
  for (const auto& chunk : totals.chunks) {
    chunks.push_back(JsonValue::Object{{"compression", chunk.compression},
                                       {"count", chunk.count},
                                       {"compressed_bytes", chunk.compressed_bytes},
                                       {"uncompressed_bytes", chunk.uncompressed_bytes}});
  }
  for (const auto& attachment : totals.attachments) {
    attachments.push_back(JsonValue::Object{{"name", attachment.name},
                                            {"media_type", attachment.media_type},
                                            {"time_ns", attachment.time_ns},
                                            {"bytes", attachment.bytes}});
  }
  for (const auto& record : totals.metadata) {
    JsonValue::Object entries;
    for (const auto& [key, value] : record.entries) entries.emplace(key, value);
    metadata.push_back(JsonValue::Object{{"name", record.name}, {"entries", std::move(entries)}});
  }
  return json_to_python(JsonValue(JsonValue::Object{
      {"storage", bag.storage_id},
      {"messages", totals.message_count},
      {"start_ns", optional_int(totals.start_ns)},
      {"end_ns", optional_int(totals.end_ns)},
      {"library", totals.library},
      {"profile", totals.profile},
      {"topics", std::move(topics)},
      {"chunks", std::move(chunks)},
      {"attachments", std::move(attachments)},
      {"metadata", std::move(metadata)},
  }));
}

}  // namespace vantorel::binding
