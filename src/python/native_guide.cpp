// tarvix._native.SchemaGuide: the schema guide step by step, for tests that
// compare its allowed sets with another structured-generation library.
// Conversions only; the guide lives in infer/schema_guide.
//
// The type behaves like this Python:
//
//   class SchemaGuide:
//       def __init__(self, pieces: list[str], tools_json: str) -> None
//           # pieces[id] is the vocabulary's piece of id (word-boundary marker
//           # as a space, byte tokens as "<0xNN>"), as the engine sees them
//       def token_bytes(self) -> list[bytes]   # what each id stands for in a call
//       def allowed(self) -> list[int]         # the ids allowed next, ascending
//       def advance(self, id: int) -> bool     # False (and no change) if not allowed
//       def complete(self) -> bool             # the call's closing brace is written

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "infer/prompt.h"
#include "infer/schema_guide.h"
#include "infer/tools.h"
#include "python/native.h"

namespace tarvix_python {
namespace {

// Exposes the schema guide to Python as a heap type. __init__ converts the pieces list and the
// tool JSON to C++, builds a GuideVocab and a guide over the compacted tool list, and stores both
// in the object through raw pointers. The other methods read or step that guide: token_bytes lists
// each id's bytes from the vocabulary, allowed expands the guide's bit words into ascending ids,
// advance feeds one id, and complete reports whether the call is closed. Any method called before
// a successful __init__ raises ValueError through guide_of, and dealloc deletes what __init__
// allocated.
struct GuideObject {
  PyObject_HEAD
  std::shared_ptr<const tarvix::GuideVocab>* vocab;
  // Both pointers start null, since the object's memory is zero-filled at allocation; __init__
  // replaces them together and dealloc deletes them, deleting null being a no-op.
  tarvix::SchemaGuide* guide;
};

// Accepts str and its subclasses only, not bytes.
bool utf8_of(PyObject* obj, const char* what, std::string* out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(obj)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;
  // The UTF-8 is copied with its length, so a piece holding U+0000 keeps it; lone surrogates make
  // PyUnicode_AsUTF8AndSize fail with UnicodeEncodeError.
  out->assign(data, static_cast<std::size_t>(size));
  return true;
}

int guide_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"pieces", "tools_json", nullptr};
  PyObject* pieces_obj = nullptr;
  PyObject* tools_obj = nullptr;
  // Both arguments may be given by position or by keyword; O takes them unconverted, and errors
  // name SchemaGuide.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:SchemaGuide", const_cast<char**>(kNames), &pieces_obj,
                                   &tools_obj)) {
    return -1;
  }
  std::string tools_json;
  if (!utf8_of(tools_obj, "tools_json", &tools_json)) return -1;
  // PySequence_Fast gives a list or tuple (copying other iterables into a list), so the size and
  // items are read directly; its reference is dropped on every exit.
  PyObject* seq = PySequence_Fast(pieces_obj, "pieces must be a sequence of str");
  if (seq == nullptr) return -1;
  // pieces[i] becomes the piece of id i, so the list's order defines the ids.
  std::vector<std::string> pieces(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!utf8_of(PySequence_Fast_GET_ITEM(seq, static_cast<Py_ssize_t>(i)), "each piece", &pieces[i])) {
      Py_DECREF(seq);
      return -1;
    }
  }
  Py_DECREF(seq);
  auto* obj = reinterpret_cast<GuideObject*>(self);
  try {
    // Both new objects are built before the old ones are deleted, so a bad_alloc during creation
    // leaves a previous guide in place when __init__ is called again.
    auto vocab = tarvix::GuideVocab::create(pieces);
    // Read compacted, as Engine::generate reads the tool list for the guide.
    auto guide = tarvix::SchemaGuide::create(tarvix::parse_tools(tarvix::compact_json(tools_json)), vocab);
    delete obj->guide;
    delete obj->vocab;
    // The shared_ptr itself is heap-allocated so that the object's layout holds only plain
    // pointers.
    obj->vocab = new std::shared_ptr<const tarvix::GuideVocab>(std::move(vocab));
    obj->guide = new tarvix::SchemaGuide(std::move(guide));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

void guide_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<GuideObject*>(self);
  delete obj->guide;
  delete obj->vocab;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Each instance holds a reference to its heap type, which is dropped after tp_free.
  Py_DECREF(type);
}

tarvix::SchemaGuide* guide_of(PyObject* self) {
  auto* obj = reinterpret_cast<GuideObject*>(self);
  // guide stays null until __init__ succeeds, e.g. after SchemaGuide.__new__(SchemaGuide) alone.
  if (obj->guide == nullptr) PyErr_SetString(PyExc_ValueError, "SchemaGuide was not initialised");
  return obj->guide;
}

PyObject* guide_token_bytes(PyObject* self, PyObject*) {
  if (guide_of(self) == nullptr) return nullptr;
  const tarvix::GuideVocab& vocab = **reinterpret_cast<GuideObject*>(self)->vocab;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(vocab.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t id = 0; id < vocab.size(); ++id) {
    const std::string& b = vocab.bytes(static_cast<std::uint32_t>(id));
    PyObject* item = PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM steals item into the preallocated slot; on failure the partly filled list is
    // freed, and its empty slots are null.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(id), item);
  }
  return list;
}

PyObject* guide_allowed(PyObject* self, PyObject*) {
  const tarvix::SchemaGuide* guide = guide_of(self);
  if (guide == nullptr) return nullptr;
  // allowed fills words as a bitset: bit b of word w stands for id w*64+b.
  std::vector<std::uint64_t> words;
  guide->allowed(words);
  PyObject* list = PyList_New(0);
  if (list == nullptr) return nullptr;
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Clearing the lowest set bit on each turn and counting trailing zeros visits ids in ascending
    // order; e.g. words {0b1010, 0b1} give 1, 3, 64.
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      PyObject* id = PyLong_FromSize_t(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
      if (id == nullptr || PyList_Append(list, id) != 0) {
        Py_XDECREF(id);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(id);
    }
  }
  return list;
}

PyObject* guide_advance(PyObject* self, PyObject* arg) {
  tarvix::SchemaGuide* guide = guide_of(self);
  if (guide == nullptr) return nullptr;
  // A negative or over-large int raises OverflowError here, and a non-int raises TypeError.
  const unsigned long long id = PyLong_AsUnsignedLongLong(arg);
  if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  // An id above 32 bits cannot be in the vocabulary, so it is refused as not allowed instead of
  // being truncated by the cast.
  if (id > 0xFFFFFFFFull) Py_RETURN_FALSE;
  return PyBool_FromLong(guide->advance(static_cast<std::uint32_t>(id)));
}

PyObject* guide_complete(PyObject* self, PyObject*) {
  const tarvix::SchemaGuide* guide = guide_of(self);
  if (guide == nullptr) return nullptr;
  return PyBool_FromLong(guide->complete());
}

PyMethodDef guide_methods[] = {
    {"token_bytes", guide_token_bytes, METH_NOARGS,
     "token_bytes($self)\n--\n\nThe bytes each id stands for in a call (empty for control ids)."},
    {"allowed", guide_allowed, METH_NOARGS, "allowed($self)\n--\n\nThe ids allowed next, ascending."},
    {"advance", guide_advance, METH_O,
     "advance($self, id, /)\n--\n\nFeeds an allowed id; False (and no change) for any other."},
    {"complete", guide_complete, METH_NOARGS, "complete($self)\n--\n\nWhether the call is closed."},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_GenericNew leaves both pointers null until guide_init fills them.
PyType_Slot guide_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(guide_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(guide_dealloc)},
    {Py_tp_methods, guide_methods},
    {Py_tp_doc, const_cast<char*>("The schema guide over a vocabulary and a tool list, step by step.")},
    {0, nullptr},
};

PyType_Spec guide_spec = {
    "tarvix._native.SchemaGuide",
    static_cast<int>(sizeof(GuideObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    guide_slots,
};

}  // namespace

bool register_guide(PyObject* module) {
  // A function-level static, so the same type object is reused if the module is initialised again.
  static PyTypeObject* type = nullptr;
  return add_type(module, "SchemaGuide", &guide_spec, &type);
}

}  // namespace tarvix_python
