// The tarvix_rs extension module: one class, TarvixEngine, wrapping an Engine.
// This file only converts Python values to C++ ones and back and maps load
// failures to OSError; every bit of model logic lives in infer/ and core/.
//
// The module behaves like this Python (conversion failures are TypeError
// raised before any work; load failures are OSError(message)):
//
//   __all__ = ["TarvixEngine"]
//
//   class TarvixEngine:
//       def __new__(cls, *args, **kwargs):
//           raise TypeError("No constructor defined")
//
//       @staticmethod
//       def load(weights_path: str, vocab_path: str) -> "TarvixEngine":
//           weights = SafeTensors.parse(open(weights_path, "rb").read())
//           vocab = open(vocab_path, encoding="utf-8", errors="strict").read()
//           return wrap(Engine.create(weights, Tokenizer.from_vocab_text(vocab)))
//
//       @staticmethod
//       def from_bytes(weights_bytes: bytes, vocab_text: str) -> "TarvixEngine":
//           return wrap(Engine.create(SafeTensors.parse(bytes(weights_bytes)),
//                                     Tokenizer.from_vocab_text(vocab_text)))
//
//       def run(self, query: str, tools_json: str) -> str:
//           return self._engine.run(query, tools_json, None).final_text
//
//       def run_stream(self, query, tools_json, callback) -> str:
//           def observe(token_id, piece):
//               try:
//                   callback(token_id, piece)
//               except BaseException:
//                   pass
//           return self._engine.run(query, tools_json, observe).final_text
//
//       def run_batch(self, examples) -> list[str]:
//           pairs = [(str(q), str(t)) for q, t in examples]   # all first
//           return [self._engine.run(q, t, None).final_text for q, t in pairs]
//
//       def encode_contrastive(self, text: str) -> list[float] | None: ...
//       def contrastive_dim(self) -> int: ...
//       def retrieve_tools(self, query, tool_descriptions, top_k) -> list[tuple[int, float]]:
//           return self._engine.rank_tools(query, list(tool_descriptions), top_k)
//
// Written against the raw C API in the manner of CPython's Modules/xxlimited.c.
// Single-phase initialisation: the module object is created once per process
// and handed out again on re-initialisation; a second interpreter is refused.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "infer/engine.h"
#include "infer/file.h"
#include "infer/safetensors.h"
#include "infer/tokenizer.h"
#include "python/binding.h"

namespace {

using namespace tarvix_python;

// ---------------------------------------------------------------------------
// Module state. One module object per process (single-phase init with
// m_size 0, so CPython calls PyInit again on re-import and we return the same
// object); the interpreter that created it is the only one allowed.

struct ModuleState {
  PyObject* module = nullptr;             // strong reference, never released
  PyTypeObject* engine_type = nullptr;    // strong reference, never released
  std::int64_t interpreter_id = -1;
};

ModuleState g_state;

// Every load failure becomes OSError with the message as its only argument.
PyObject* raise_load_error(const tarvix::Error& error) {
  PyObject* message = str_from_utf8(error.message);
  if (message == nullptr) return nullptr;
  PyErr_SetObject(PyExc_OSError, message);
  Py_DECREF(message);
  return nullptr;
}

// Receiver check for methods reached without the descriptor's own check.
bool check_receiver(PyObject* self) {
  if (self != nullptr && PyObject_TypeCheck(self, g_state.engine_type)) return true;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'TarvixEngine'",
               self != nullptr ? type_name(self) : "NoneType");
  return false;
}

// ---------------------------------------------------------------------------
// Constructing instances.

PyObject* wrap_engine(Engine engine) {
  return new_engine_object(g_state.engine_type, std::move(engine));
}

PyObject* build_engine(std::vector<std::uint8_t> weights, const std::string* vocab_text,
                       const std::string* vocab_path) {
  tarvix::Result<tarvix::SafeTensors> tensors = tarvix::SafeTensors::parse(std::move(weights));
  if (!tensors.ok()) return raise_load_error(tensors.error());
  std::string text;
  if (vocab_path != nullptr) {
    tarvix::Result<std::string> read = tarvix::read_file_text(*vocab_path);
    if (!read.ok()) return raise_load_error(read.error());
    text = read.take();
    vocab_text = &text;
  }
  tarvix::Tokenizer tokenizer = tarvix::Tokenizer::from_vocab_text(*vocab_text);
  tarvix::Result<Engine> engine = Engine::create(tensors.take(), std::move(tokenizer));
  if (!engine.ok()) return raise_load_error(engine.error());
  return wrap_engine(engine.take());
}

// ---------------------------------------------------------------------------
// Methods.

PyObject* engine_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> params{"TarvixEngine.load()", {"weights_path", "vocab_path"}};
  PyObject* a[2];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string weights_path, vocab_path;
    if (!to_text("weights_path", a[0], weights_path)) return nullptr;
    if (!to_text("vocab_path", a[1], vocab_path)) return nullptr;
    tarvix::Result<std::vector<std::uint8_t>> weights = tarvix::read_file_bytes(weights_path);
    if (!weights.ok()) return raise_load_error(weights.error());
    return build_engine(weights.take(), nullptr, &vocab_path);
  });
}

PyObject* engine_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Params<2> params{"TarvixEngine.from_bytes()", {"weights_bytes", "vocab_text"}};
  PyObject* a[2];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<std::uint8_t> weights;
    std::string vocab_text;
    if (!to_bytes("weights_bytes", a[0], weights)) return nullptr;
    if (!to_text("vocab_text", a[1], vocab_text)) return nullptr;
    return build_engine(std::move(weights), &vocab_text, nullptr);
  });
}

PyObject* engine_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static const Params<2> params{"TarvixEngine.run()", {"query", "tools_json"}};
  if (!check_receiver(self)) return nullptr;
  PyObject* a[2];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string query, tools_json;
    if (!to_text("query", a[0], query)) return nullptr;
    if (!to_text("tools_json", a[1], tools_json)) return nullptr;
    SharedBorrow borrow(self);
    return str_from_utf8(borrow.engine().run(query, tools_json, nullptr).final_text);
  });
}

PyObject* engine_run_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Params<3> params{"TarvixEngine.run_stream()",
                                {"query", "tools_json", "callback"}};
  if (!check_receiver(self)) return nullptr;
  PyObject* a[3];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string query, tools_json;
    if (!to_text("query", a[0], query)) return nullptr;
    if (!to_text("tools_json", a[1], tools_json)) return nullptr;
    // The callback is referenced for the whole call. Whatever it does (raise,
    // not be callable, re-enter this engine) stays in the observer: its
    // exception is discarded and generation goes on. Nothing here throws.
    const OwnedRef callback(a[2]);
    const tarvix::TokenObserver observer = [&callback](std::uint32_t id,
                                                       const std::string& piece) {
      PyObject* py_id = PyLong_FromUnsignedLong(id);
      PyObject* py_piece = py_id != nullptr ? str_from_utf8(piece) : nullptr;
      PyObject* call_args = py_piece != nullptr ? PyTuple_New(2) : nullptr;
      if (call_args == nullptr) {
        Py_XDECREF(py_id);
        Py_XDECREF(py_piece);
        PyErr_Clear();
        return;
      }
      PyTuple_SET_ITEM(call_args, 0, py_id);
      PyTuple_SET_ITEM(call_args, 1, py_piece);
      PyObject* result = PyObject_Call(callback.get(), call_args, nullptr);
      Py_DECREF(call_args);
      if (result == nullptr) {
        PyErr_Clear();
      } else {
        Py_DECREF(result);
      }
    };
    SharedBorrow borrow(self);
    return str_from_utf8(borrow.engine().run(query, tools_json, &observer).final_text);
  });
}

PyObject* engine_run_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Params<1> params{"TarvixEngine.run_batch()", {"examples"}};
  if (!check_receiver(self)) return nullptr;
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<std::pair<std::string, std::string>> examples;
    if (!to_pair_list("examples", a[0], examples)) return nullptr;
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(examples.size())));
    if (!list) return nullptr;
    SharedBorrow borrow(self);
    for (std::size_t i = 0; i < examples.size(); ++i) {
      PyObject* text = str_from_utf8(
          borrow.engine().run(examples[i].first, examples[i].second, nullptr).final_text);
      if (text == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
  });
}

PyObject* engine_encode_contrastive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const Params<1> params{"TarvixEngine.encode_contrastive()", {"text"}};
  if (!check_receiver(self)) return nullptr;
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string text;
    if (!to_text("text", a[0], text)) return nullptr;
    SharedBorrow borrow(self);
    const std::optional<std::vector<float>> embedding = borrow.engine().encode_contrastive(text);
    if (!embedding) Py_RETURN_NONE;
    return float_list(*embedding);
  });
}

PyObject* engine_contrastive_dim(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static const Params<0> params{"TarvixEngine.contrastive_dim()", {nullptr}};
  if (!check_receiver(self)) return nullptr;
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  SharedBorrow borrow(self);
  return PyLong_FromUnsignedLongLong(borrow.engine().contrastive_dim());
}

PyObject* engine_retrieve_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Params<3> params{"TarvixEngine.retrieve_tools()",
                                {"query", "tool_descriptions", "top_k"}};
  if (!check_receiver(self)) return nullptr;
  PyObject* a[3];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string query;
    std::vector<std::string> descriptions;
    std::uint64_t top_k = 0;
    if (!to_text("query", a[0], query)) return nullptr;
    if (!to_text_list("tool_descriptions", a[1], descriptions)) return nullptr;
    if (!to_u64("top_k", a[2], top_k)) return nullptr;
    SharedBorrow borrow(self);
    return ranked_list(borrow.engine().rank_tools(query, descriptions, top_k));
  });
}

// ---------------------------------------------------------------------------
// Type and module.

PyObject* engine_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

#define TARVIX_FASTCALL(fn) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

PyMethodDef engine_methods[] = {
    {"load", TARVIX_FASTCALL(engine_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(weights_path, vocab_path)\n--\n\n"
     "Load from file paths."},
    {"from_bytes", TARVIX_FASTCALL(engine_from_bytes),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(weights_bytes, vocab_text)\n--\n\n"
     "Load from in-memory bytes (useful when the caller already has the weights buffered)."},
    {"run", TARVIX_FASTCALL(engine_run), METH_FASTCALL | METH_KEYWORDS,
     "run($self, query, tools_json)\n--\n\n"
     "Run inference and return the final JSON tool-call string."},
    {"run_stream", TARVIX_FASTCALL(engine_run_stream), METH_FASTCALL | METH_KEYWORDS,
     "run_stream($self, query, tools_json, callback)\n--\n\n"
     "Run inference with a per-token callback, return the final JSON string.\n"
     "\n"
     "`callback` is called as `callback(token_id: int, piece: str)` for each\n"
     "generated token piece. The return value is the same post-processed string\n"
     "as `run()`."},
    {"run_batch", TARVIX_FASTCALL(engine_run_batch), METH_FASTCALL | METH_KEYWORDS,
     "run_batch($self, examples)\n--\n\n"
     "Run inference on a batch of (query, tools_json) pairs.\n"
     "\n"
     "Returns a list of result strings in the same order as the input."},
    {"encode_contrastive", TARVIX_FASTCALL(engine_encode_contrastive),
     METH_FASTCALL | METH_KEYWORDS,
     "encode_contrastive($self, text)\n--\n\n"
     "Return the L2-normalised contrastive embedding for `text`, or None if\n"
     "the loaded weights have no contrastive head."},
    {"contrastive_dim", TARVIX_FASTCALL(engine_contrastive_dim), METH_FASTCALL | METH_KEYWORDS,
     "contrastive_dim($self)\n--\n\n"
     "Dimension of the contrastive embedding (0 if no contrastive head)."},
    {"retrieve_tools", TARVIX_FASTCALL(engine_retrieve_tools), METH_FASTCALL | METH_KEYWORDS,
     "retrieve_tools($self, query, tool_descriptions, top_k)\n--\n\n"
     "Rank `tool_descriptions` by cosine similarity to `query`.\n"
     "\n"
     "Returns a list of `(index, score)` tuples sorted by descending score,\n"
     "truncated to `top_k`. Returns an empty list if no contrastive head is\n"
     "present in the loaded weights."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_object_dealloc)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

PyType_Spec engine_spec = {
    "tarvix_rs.TarvixEngine",
    static_cast<int>(sizeof(EngineObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    engine_slots,
};

// m_size 0 rather than -1: CPython then calls PyInit_tarvix_rs again when the
// module is imported anew (after removal from sys.modules, or from another
// interpreter) instead of copying a saved dict, which lets init hand out the
// first module object and refuse sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarvix_rs", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Appends the class name to __all__, creating the list if absent.
bool add_to_all(PyObject* module, const char* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return false;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
  }
  if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return false;
  }
  PyObject* text = PyUnicode_FromString(name);
  const int rc = text != nullptr ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  return rc == 0;
}

PyObject* create_module() {
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  PyObject* type = PyType_FromSpec(&engine_spec);
  if (type == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  if (!add_to_all(module, "TarvixEngine") ||
      PyObject_SetAttrString(module, "TarvixEngine", type) < 0) {
    Py_DECREF(type);
    Py_DECREF(module);
    return nullptr;
  }
  g_state.engine_type = reinterpret_cast<PyTypeObject*>(type);  // keeps our reference
  g_state.module = module;
  Py_INCREF(module);  // the one the caller receives
  return module;
}

}  // namespace

PyMODINIT_FUNC PyInit_tarvix_rs(void) {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (g_state.module != nullptr) {
    if (interpreter != g_state.interpreter_id) {
      PyErr_SetString(PyExc_ImportError,
                      "tarvix_rs does not support sub-interpreters: it can be "
                      "initialised only once per process");
      return nullptr;
    }
    Py_INCREF(g_state.module);
    return g_state.module;
  }
  PyObject* module = create_module();
  if (module != nullptr) g_state.interpreter_id = interpreter;
  return module;
}
