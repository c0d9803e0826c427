// In progress: the classes exist with their docstrings; methods arrive with their subsystem.
#include "lib/classes.h"

namespace vantorel::lib {
namespace {

PyError not_yet() { return runtime_error("not available in this build yet"); }

}  // namespace

PyResult<PyRef> to_json(const MissionState&) { return fail(not_yet()); }
PyResult<PyRef> export_geojson(const MissionState&) { return fail(not_yet()); }
PyResult<PyRef> export_kml(const MissionState&) { return fail(not_yet()); }
PyResult<PyRef> export_geotiff_metadata(const MissionState&) { return fail(not_yet()); }
PyResult<PyRef> export_geopackage_metadata(const MissionState&) { return fail(not_yet()); }

}  // namespace vantorel::lib
