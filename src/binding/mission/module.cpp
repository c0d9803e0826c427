// The extension's entry point for _core: multi-phase initialisation with one execution step
// that registers the classes in their fixed order and sets the module's documentation. The
// same shared object holds vantorel._native (py_native.cpp).
#include "binding/classes.h"
#include "binding/modules.h"

namespace vantorel::binding {
namespace {

constexpr char kModuleDoc[] =
    "Vantorel: Time-travel debugger for robot fleets\n\nLoad and replay missions from ROS 2 bag "
    "files with sensor filtering.";

using ClassGetter = const ClassSpec& (*)();
constexpr ClassGetter kClassesInOrder[] = {
    &mission_class,
    &event_class,
    &failure_class,
    &hypothesis_class,
    &root_cause_analysis_class,
    &action_class,
    &fleet_statistics_class,
    &geo_hotspot_class,
};

int register_class(PyObject* module, const ClassSpec& spec) {
  PyTypeObject* type = make_class(spec);
  if (type == nullptr) return -1;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  PyRef name = to_python(spec.name);
  if (!name || PyList_Append(all.get(), name.get()) < 0) return -1;
  return PyModule_AddObjectRef(module, spec.name, reinterpret_cast<PyObject*>(type));
}

int exec_module(PyObject* module) {
  if (!in_main_interpreter("vantorel._core")) return -1;
  if (!prepare_binding()) return -1;
  for (ClassGetter get_class : kClassesInOrder) {
    if (register_class(module, get_class()) < 0) return -1;
  }
  PyRef doc = to_python(kModuleDoc);
  if (!doc) return -1;
  return PyObject_SetAttrString(module, "__doc__", doc.get());
}

// The execution step sets __doc__.
PyModuleDef kModule = module_definition("_core", nullptr, nullptr, module_slots<&exec_module>);

}  // namespace

bool in_main_interpreter(const char* module_name) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
  // The class objects and the cached lookups are made once per process, for the main
  // interpreter; a sub-interpreter would share them with it.
  PyErr_Format(PyExc_ImportError, "%s can only be imported in the main interpreter", module_name);
  return false;
}

}  // namespace vantorel::binding

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&vantorel::binding::kModule); }
