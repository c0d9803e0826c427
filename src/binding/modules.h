// What the two modules of the extension share: the check that refuses interpreters other than
// the main one, whose state (the class objects) the modules keep for the process.
#pragma once

#include "binding/py_ref.h"

namespace vantorel::binding {

// False, with ImportError set, in any interpreter but the main one.
bool in_main_interpreter(const char* module_name);

// The slots of a module of the extension: its execution step, and on 3.12 and later the
// declaration that it cannot be loaded in a sub-interpreter (3.11 has no such slot, so the
// execution step refuses with in_main_interpreter()).
template <int (*Exec)(PyObject*)>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

inline PyModuleDef module_definition(const char* name, const char* doc, PyMethodDef* functions,
                                     PyModuleDef_Slot* slots) {
  return {PyModuleDef_HEAD_INIT, name, doc, 0, functions, slots, nullptr, nullptr, nullptr};
}

}  // namespace vantorel::binding
