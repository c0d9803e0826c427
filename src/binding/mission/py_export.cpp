// The Mission methods that export the mission or its failures as text.
#include <string>
#include <vector>

#include "binding/classes.h"
#include "mission/analysis/anomaly_detector.h"
#include "mission/analysis/geospatial_export.h"
#include "mission/analysis/mission_json.h"

namespace vantorel::binding {
namespace {

// The fixed placeholder raster that the GeoTIFF description reports.
constexpr size_t kCoverageWidth = 100;
constexpr size_t kCoverageHeight = 100;
constexpr float kCoverageResolution = 0.1f;

// The one copy of a written text into a new str. A text that is not UTF-8 (only possible for
// texts made outside the bag reader) is a writer error, reported as OSError.
PyResult<PyRef> written_text(std::string_view text) {
  PyRef str = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  if (str) return str;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return fail(already_set());
  PyErr_Clear();
  return fail(os_error("written text is not valid UTF-8"));
}

std::vector<core::Failure> detect_all(const MissionState& mission) {
  return core::AnomalyDetector(mission.events()).detect_all();
}

}  // namespace

PyResult<PyRef> to_json(const MissionState& mission) {
  return written_text(core::mission_to_json(*mission.record));
}

// Pieces of about a mebibyte: the document is never held whole, here or in Python.
PyResult<PyRef> write_mission_json(const MissionState& mission, AnyObject write) {
  constexpr size_t kPieceBytes = size_t{1} << 20;
  std::optional<PyError> failure;
  const bool complete =
      core::write_mission_json(*mission.record, kPieceBytes, [&](std::string_view piece) {
        auto text = written_text(piece);
        PyRef result =
            text ? PyRef::steal(PyObject_CallOneArg(write.object, text->get())) : PyRef();
        if (result) return true;
        failure = text ? already_set() : std::move(text.error());
        return false;
      });
  if (!complete) return fail(failure ? std::move(*failure) : already_set());
  return none();
}

PyResult<PyRef> export_geojson(const MissionState& mission) {
  return written_text(core::GeospatialExporter::failures_to_geojson(detect_all(mission)).to_json());
}

PyResult<PyRef> export_kml(const MissionState& mission) {
  return written_text(core::GeospatialExporter::to_kml(detect_all(mission)));
}

PyResult<PyRef> export_geotiff_metadata(const MissionState&) {
  const core::CoverageRaster raster = core::GeospatialExporter::create_coverage_raster(
      kCoverageWidth, kCoverageHeight, kCoverageResolution, 0.0, 0.0);
  return written_text(core::GeospatialExporter::geotiff_metadata(raster));
}

PyResult<PyRef> export_geopackage_metadata(const MissionState& mission) {
  return written_text(core::GeospatialExporter::geopackage_metadata(detect_all(mission).size()));
}

}  // namespace vantorel::binding
