// The private extension module tarvix._native, which the tarvix package is
// built on. Each source file that adds to the module defines one
// registration function, listed in kRegistrations in native.cpp; it adds its
// functions or types to the module and returns false with an exception set
// on failure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "infer/engine.h"

namespace tarvix_python {

// Makes the type described by `desc` once (kept in *type), then adds it to the
// module as `name`; false with an exception set on failure.
bool add_type(PyObject* module, const char* name, PyType_Spec* desc, PyTypeObject** type);

// The Engine class, its loading errors and ModelError (native.cpp).
bool register_engine(PyObject* module);

// The Engine held by a tarvix._native.Engine instance, or nullptr with
// TypeError set for any other object. Valid while the caller holds `obj`.
const tarvix::Engine* native_engine(PyObject* obj);

// The SchemaGuide type (native_guide.cpp).
bool register_guide(PyObject* module);

// The Container type, read_config, tensor_slots and quantize (native_weights.cpp).
bool register_weights(PyObject* module);

// Tokenizer, Constraint and the prompt-text functions (native_text.cpp).
bool register_text(PyObject* module);

}  // namespace tarvix_python
