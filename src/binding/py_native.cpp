// vantorel._native: the package's private functions, a second module of the same shared
// object as _core (so that it shares the class objects). One line per function below.
#include <cmath>
#include <limits>

#include "adapters/codec_libraries.h"
#include "adapters/storage.h"
#include "binding/classes.h"
#include "binding/modules.h"
#include "binding/py_messages.h"
#include "binding/py_recording.h"
#include "core/incidents.h"
#include "core/time.h"

namespace vantorel::binding {
namespace {

// Each incident kind and how its severity is chosen, in the rules' order.
PyRef incident_kinds() {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const core::IncidentKind& kind : core::incident_kinds()) {
    pairs.emplace_back(kind.kind, kind.severity);
  }
  return dict_of(pairs);
}

// Each codec's library version, or None where this machine lacks the library.
PyRef codecs() {
  std::vector<std::pair<std::string_view, std::optional<std::string>>> pairs;
  for (auto& codec : adapters::codecs::codec_versions()) {
    pairs.emplace_back(
        codec.name, codec.version.empty() ? std::nullopt : std::optional(std::move(codec.version)));
  }
  return dict_of(pairs);
}

PyRef bag_suffixes() { return to_python(adapters::bag_file_suffixes()); }

// The float that stands for an RFC 3339 instant: the nearest one that a caller's time is read
// back from (UtcTimestamp::from_unix_seconds_f64) as a valid instant not after it. Rounding
// to nearest alone can step past 9999-12-31T23:59:59.999999999Z.
PyResult<double> unix_seconds_at(std::string text) {
  const auto instant = core::parse_rfc3339(text);
  if (!instant) return fail(value_error(std::string(core::message(instant.error()))));
  double seconds = instant->unix_seconds_f64();
  for (int step = 0; step < 8; ++step) {
    const auto back = core::UtcTimestamp::from_unix_seconds_f64(seconds);
    if (back && *back <= *instant) break;
    seconds = std::nextafter(seconds, -std::numeric_limits<double>::infinity());
  }
  return seconds;
}

// clang-format off
PyMethodDef kFunctions[] = {
    module_function<"open_mission", &open_mission, "path">("Mission.from_ros_bag() for a path given as str, bytes or os.PathLike."),
    module_function<"fleet_statistics", &new_fleet_statistics, "most_common", "missions", "failures", "rate">("A FleetStatistics holding these values."),
    module_function<"geo_hotspot", &new_geo_hotspot, "zone_id", "dominant_type", "x", "y", "radius", "failure_count">("A GeoHotspot holding these values."),
    module_function<"answering_failures", &answering_failures, "failures">("For each failure, the position of the one that explain_failure(its get_timestamp()) answers with."),
    module_function<"unix_seconds_at", &unix_seconds_at, "text">("Unix seconds of an RFC 3339 date and time, never rounded past the instant."),
    module_function<"incident_kinds", &incident_kinds>("Each incident kind and how its severity is chosen, in the rules' order."),
    module_function<"write_mission_json", &write_mission_json, "mission", "write">("Passes mission.to_json() to write() in pieces of whole characters."),
    module_function<"open_recording", &open_recording, "paths", "message_compression", "decode", "name", "default_robot", "cores", "max_memory", "topics", "start", "end">("A Recording of the bag files, in order, read on at most `cores` cores (0: all), decompression holding at most `max_memory` bytes (0: a quarter of the machine's); only the topics named (None: all) from start up to end (Unix nanoseconds or None)."),
    module_function<"bag_summary", &bag_summary, "paths", "message_compression">("What the bag files' own indexes say, without reading a message (a dict), or None."),
    module_function<"codecs", &codecs>("The version of each codec's library, or None where it cannot be loaded."),
    module_function<"bag_suffixes", &bag_suffixes>("The suffix of each storage's files, then each compressed whole."),
    module_function<"message_class", &message_class_object>("The class of decoded messages, for isinstance()."),
    module_function<"parse_time_ns", &parse_time_ns, "text">("Unix nanoseconds of an RFC 3339 date and time, as the module parses them."),
    kEndOfMethods,
};
// clang-format on

int exec_native(PyObject*) {
  if (!in_main_interpreter("vantorel._native")) return -1;
  // The classes that the functions make are registered by _core's execution step.
  PyRef core = PyRef::steal(PyImport_ImportModule("vantorel._core"));
  if (!core) return -1;
  // The private classes are made here and never become module attributes.
  for (const ClassSpec* spec : {&recording_class(), &message_stream_class(), &message_class()}) {
    if (make_class(*spec) == nullptr) return -1;
  }
  return 0;
}

PyModuleDef kModule = module_definition(
    "vantorel._native", "Private functions of the vantorel package; not a stable interface.",
    kFunctions, module_slots<&exec_native>);

}  // namespace
}  // namespace vantorel::binding

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&vantorel::binding::kModule); }
