// Conversions shared by the extension modules (tarvix_rs and tarvix._native):
// owned references, the instance layout holding an Engine, argument binding
// with CPython's wording, text/bytes/sequence/integer converters and result
// lists. Header-only; every function returns false/nullptr with an exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "infer/engine.h"

namespace tarvix_python {

using tarvix::Engine;

// An owned (strong) reference, released on every path out of a scope, C++
// exceptions included.
class OwnedRef {
 public:
  OwnedRef() = default;
  explicit OwnedRef(PyObject* borrowed) : obj_(borrowed) { Py_XINCREF(obj_); }
  static OwnedRef steal(PyObject* owned) {
    OwnedRef ref;
    ref.obj_ = owned;
    return ref;
  }
  OwnedRef(OwnedRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  OwnedRef& operator=(OwnedRef&&) = delete;
  ~OwnedRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  PyObject* release() {
    PyObject* obj = obj_;
    obj_ = nullptr;
    return obj;
  }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};


// ---------------------------------------------------------------------------
// The instance: the Engine lives inline, constructed by placement new once the
// load succeeded and destroyed in dealloc. `borrows` counts the method calls
// currently running on the instance; all are shared (read-only) borrows, so
// nesting from a run_stream callback is fine.

struct EngineObject {
  PyObject_HEAD
  std::uint64_t borrows;
  alignas(Engine) unsigned char storage[sizeof(Engine)];
};
// The object allocator aligns to 16 bytes; placement new must not throw once
// the object exists, since dealloc always destroys an Engine.
static_assert(alignof(EngineObject) <= 16, "Engine needs more alignment than objects get");
static_assert(std::is_nothrow_move_constructible<Engine>::value, "Engine move may throw");

inline Engine& engine_of(PyObject* self) {
  return *std::launder(reinterpret_cast<Engine*>(reinterpret_cast<EngineObject*>(self)->storage));
}

// A new instance of `type` (whose basic size is sizeof(EngineObject)) owning
// `engine`.
inline PyObject* new_engine_object(PyTypeObject* type, Engine engine) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<EngineObject*>(self);
  obj->borrows = 0;
  new (obj->storage) Engine(std::move(engine));
  return self;
}

inline void engine_object_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  engine_of(self).~Engine();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to the type
}

// Holds a shared borrow (and a strong reference, so the object outlives the
// call even if a callback drops every other reference) for one method call.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* self) : self_(self) {
    Py_INCREF(self_);
    ++reinterpret_cast<EngineObject*>(self_)->borrows;
  }
  ~SharedBorrow() {
    --reinterpret_cast<EngineObject*>(self_)->borrows;
    Py_DECREF(self_);
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  const Engine& engine() const { return engine_of(self_); }

 private:
  PyObject* self_;
};


// ---------------------------------------------------------------------------
// Exception plumbing.

// The pending exception, taken out of the error indicator (3.12 has one
// object; older versions a type/value/traceback triple).
struct PendingError {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = nullptr;
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
#endif
};

inline PendingError fetch_error() {
  PendingError e;
#if PY_VERSION_HEX >= 0x030C0000
  e.exc = PyErr_GetRaisedException();
#else
  PyErr_Fetch(&e.type, &e.value, &e.tb);
  PyErr_NormalizeException(&e.type, &e.value, &e.tb);
#endif
  return e;
}

inline void restore_error(PendingError e) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(e.exc);
#else
  PyErr_Restore(e.type, e.value, e.tb);
#endif
}

inline void release_error(PendingError e) {
#if PY_VERSION_HEX >= 0x030C0000
  Py_XDECREF(e.exc);
#else
  Py_XDECREF(e.type);
  Py_XDECREF(e.value);
  Py_XDECREF(e.tb);
#endif
}

inline PyObject* error_value(const PendingError& e) {
#if PY_VERSION_HEX >= 0x030C0000
  return e.exc;
#else
  return e.value;
#endif
}

// A new str from UTF-8 bytes produced by the engine. They are valid UTF-8 by
// construction; "replace" keeps this infallible (bar memory) if they are not.
inline PyObject* str_from_utf8(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// The type's __name__ (the part of tp_name after the last dot), as CPython
// names types in its own messages.
inline const char* type_name(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : name;
}

// "argument '{name}': {message}" as TypeError; always returns false so
// converters can `return argument_error(...)`.
inline bool argument_error(const char* name, const std::string& message) {
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, message.c_str());
  return false;
}

inline bool cannot_convert(const char* name, PyObject* value, const char* kind) {
  return argument_error(name, std::string("'") + type_name(value) +
                                  "' object cannot be converted to '" + kind + "'");
}

// Re-raises a pending TypeError with the argument prefix; any other pending
// exception propagates unchanged.
inline bool prefix_pending_type_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PendingError e = fetch_error();
  PyObject* text = error_value(e) != nullptr ? PyObject_Str(error_value(e)) : nullptr;
  if (text == nullptr) {
    // Could not format the original message: raise it as it was.
    PyErr_Clear();
    restore_error(e);
    return false;
  }
  const char* utf8 = PyUnicode_AsUTF8(text);
  if (utf8 == nullptr) {
    PyErr_Clear();
    Py_DECREF(text);
    restore_error(e);
    return false;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, utf8);
  Py_DECREF(text);
  release_error(e);
  return false;
}


// ---------------------------------------------------------------------------
// Argument binding: every parameter is positional-or-keyword; the first
// `required` ones must be given, the others are left nullptr when absent.
// Fills `out` (borrowed references) from a vectorcall argument array, with
// CPython's wording for missing, surplus, duplicated and unknown arguments.

template <std::size_t N>
struct Params {
  const char* method;  // qualified name with parentheses, "TarvixEngine.run()"
  const char* names[N == 0 ? 1 : N];
  std::size_t required = N;  // the first `required` names must be given; the rest may be absent
};

template <std::size_t N>
bool bind_arguments(const Params<N>& params, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject* (&out)[N == 0 ? 1 : N]) {
  const auto n = static_cast<Py_ssize_t>(N);
  for (std::size_t i = 0; i < (N == 0 ? 1 : N); ++i) out[i] = nullptr;
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional argument%s but %zd %s given",
                 params.method, n, n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, params.names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", params.method,
                   key);
      return false;
    }
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", params.method,
                   params.names[slot]);
      return false;
    }
    out[slot] = args[nargs + k];
  }
  // Missing ones, listed as CPython does: 'a', 'a' and 'b', 'a', 'b', and 'c'.
  std::vector<const char*> missing;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(params.required); ++i) {
    if (out[i] == nullptr) missing.push_back(params.names[i]);
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) list += missing.size() > 2 ? ", " : " ";
      if (i > 0 && i + 1 == missing.size()) list += "and ";
      list += std::string("'") + missing[i] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s",
                 params.method, missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Converters. Each returns false with an exception set.

// str (or subclass) to its UTF-8 bytes; a lone surrogate raises CPython's
// UnicodeEncodeError unchanged.
inline bool to_text(const char* name, PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) return cannot_convert(name, value, "PyString");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

inline bool to_bytes(const char* name, PyObject* value, std::vector<std::uint8_t>& out) {
  if (!PyBytes_Check(value)) return cannot_convert(name, value, "PyBytes");
  const char* data = PyBytes_AsString(value);
  if (data == nullptr) return false;
  const Py_ssize_t size = PyBytes_Size(value);
  out.assign(reinterpret_cast<const std::uint8_t*>(data),
             reinterpret_cast<const std::uint8_t*>(data) + size);
  return true;
}

// Upper bound on the capacity reserved from a sequence's reported length.
inline constexpr Py_ssize_t kMaxReserve = 4096;

// The checks a sequence argument passes before it is iterated: a str is
// refused (it would otherwise split into characters), then CPython's
// sequence check. Returns the capacity to reserve, or -1 with an exception.
inline Py_ssize_t check_sequence(const char* name, PyObject* value) {
  if (PyUnicode_Check(value)) {
    argument_error(name, "Can't extract `str` to `Vec`");
    return -1;
  }
  if (!PySequence_Check(value)) {
    cannot_convert(name, value, "Sequence");
    return -1;
  }
  // The reported length only sizes the first allocation; a failing __len__
  // is ignored and a hostile one cannot make us reserve a lot.
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return n < kMaxReserve ? n : kMaxReserve;
}

// Calls item(element) for each element in iteration order; stops at the
// first failure. Errors raised by the iteration itself propagate unchanged.
template <typename ItemFn>
bool for_each_item(PyObject* value, ItemFn item) {
  PyObject* iter = PyObject_GetIter(value);
  if (iter == nullptr) return false;
  bool ok = true;
  for (;;) {
    PyObject* element = PyIter_Next(iter);
    if (element == nullptr) {
      ok = !PyErr_Occurred();
      break;
    }
    ok = item(element);
    Py_DECREF(element);
    if (!ok) break;
  }
  Py_DECREF(iter);
  return ok;
}

inline bool to_text_list(const char* name, PyObject* value, std::vector<std::string>& out) {
  const Py_ssize_t reserve = check_sequence(name, value);
  if (reserve < 0) return false;
  out.reserve(static_cast<std::size_t>(reserve));
  return for_each_item(value, [&](PyObject* element) {
    std::string text;
    if (!to_text(name, element, text)) return false;
    out.push_back(std::move(text));
    return true;
  });
}

// Each element must be a tuple (or subclass) of exactly two str.
inline bool to_pair_list(const char* name, PyObject* value,
                  std::vector<std::pair<std::string, std::string>>& out) {
  const Py_ssize_t reserve = check_sequence(name, value);
  if (reserve < 0) return false;
  out.reserve(static_cast<std::size_t>(reserve));
  return for_each_item(value, [&](PyObject* element) {
    if (!PyTuple_Check(element)) return cannot_convert(name, element, "PyTuple");
    const Py_ssize_t size = PyTuple_GET_SIZE(element);
    if (size != 2) {
      return argument_error(name, "expected tuple of length 2, but got tuple of length " +
                                      std::to_string(size));
    }
    std::pair<std::string, std::string> pair;
    if (!to_text(name, PyTuple_GET_ITEM(element, 0), pair.first)) return false;
    if (!to_text(name, PyTuple_GET_ITEM(element, 1), pair.second)) return false;
    out.push_back(std::move(pair));
    return true;
  });
}

// int or __index__ to unsigned 64 bits. A type without __index__ raises
// CPython's TypeError with the argument prefix; a negative or too large
// value raises CPython's OverflowError unchanged.
inline bool to_u64(const char* name, PyObject* value, std::uint64_t& out) {
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) return prefix_pending_type_error(name);
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}


// ---------------------------------------------------------------------------
// Result conversion.

inline PyObject* float_list(const std::vector<float>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // float -> double is exact.
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

inline PyObject* id_list(const std::vector<std::uint32_t>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(ids[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

inline PyObject* ranked_list(const std::vector<tarvix::RankedTool>& ranked) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ranked.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    PyObject* index = PyLong_FromUnsignedLongLong(ranked[i].index);
    PyObject* score = PyFloat_FromDouble(static_cast<double>(ranked[i].score));
    PyObject* pair = index != nullptr && score != nullptr ? PyTuple_New(2) : nullptr;
    if (pair == nullptr) {
      Py_XDECREF(index);
      Py_XDECREF(score);
      Py_DECREF(list);
      return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, index);
    PyTuple_SET_ITEM(pair, 1, score);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}


// C++ failures (allocation) must not cross into the interpreter.
template <typename Fn>
PyObject* guarded(Fn fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}


}  // namespace tarvix_python
