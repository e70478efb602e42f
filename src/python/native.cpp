// tarvix._native: the private extension module under the tarvix package.
// Unlike tarvix_rs it reports loading failures as the Python exceptions a
// caller can act on, and its generation can be stopped. Conversions only;
// the model logic lives in infer/ and core/.
//
// The module behaves like this Python:
//
//   class ModelError(ValueError):           # shown as tarvix.ModelError
//       filename: str | None                # the file at fault, when there is one
//
//   class Engine:
//       @staticmethod
//       def load(weights_path: str | os.PathLike, vocab_path: str | os.PathLike) -> Engine:
//           # FileNotFoundError / IsADirectoryError / PermissionError / ... with errno,
//           # strerror and filename set; ModelError for a malformed weights file, a
//           # vocabulary that is not UTF-8, or one whose size differs from the weights'.
//       @staticmethod
//       def from_bytes(weights: bytes-like, vocab_text: str) -> Engine
//       def generate(self, query, tools_json, guided=False, callback=None, copy_strings=False)
//           -> tuple[str, list[int], bool, int]   # (text, ids, complete, prompt_tokens)
//           # callback(id, piece) per generated token; when it raises, generation stops
//           # and the exception propagates. Ctrl-C between two steps stops it too.
//       def encode_contrastive(self, text) -> list[float] | None
//       def rank_tools(self, query, descriptions, k) -> list[tuple[int, float]]
//       def set_threads(self, threads: int) -> None   # 1 .. 64; ValueError otherwise
//       def threads(self) -> int
//       def config(self) -> dict
//       def tokenize(self, text) -> list[int]
//       def vocab_size(self) -> int
//
// Functions from other source files are added through kRegistrations:
// SchemaGuide (native_guide.cpp), the schema guide step by step for tests;
// Container, read_config, tensor_slots and quantize (native_weights.cpp), what
// the tools read from a weights file; Tokenizer, Constraint and the prompt
// text (native_text.cpp), for training.

#include "python/native.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/status.h"
#include "infer/engine.h"
#include "infer/file.h"
#include "infer/safetensors.h"
#include "infer/tokenizer.h"
#include "infer/unicode.h"
#include "python/binding.h"

namespace tarvix_python {
namespace {

// Builds the tarvix._native module. PyInit__native creates it and runs each function in
// kRegistrations in order, and drops the module as soon as one of them returns false.
// register_engine makes ModelError and the Engine heap type once and keeps both in the two globals
// below; native_engine later checks objects against that type. Engine.load reads both files, turns
// OS failures into OSError subclasses and checks that the vocabulary is UTF-8, then hands off to
// build, which from_bytes also uses. The instance methods check self, bind their arguments and
// convert them to C++, call the engine, and convert the results back.
PyTypeObject* g_engine_type = nullptr;  // strong reference, never released
// Created in register_engine with a class-level filename of None; raise_model_error calls it to
// build each instance it raises.
PyObject* g_model_error = nullptr;      // strong reference, never released

// ---------------------------------------------------------------------------
// Loading errors.

// ModelError(message) with .filename (None when `filename` is null).
PyObject* raise_model_error(const std::string& message, PyObject* filename) {
  OwnedRef text = OwnedRef::steal(str_from_utf8(message));
  if (!text) return nullptr;
  // Builds the instance itself rather than passing a message to PyErr_SetString, so that filename
  // can be set before raising; if any step fails, that step's exception stays set and nullptr is
  // still returned.
  OwnedRef exc = OwnedRef::steal(PyObject_CallOneArg(g_model_error, text.get()));
  if (!exc) return nullptr;
  // A null filename becomes None, so .filename is always present; a failed setattr leaves its own
  // exception set and no ModelError is raised.
  if (PyObject_SetAttrString(exc.get(), "filename", filename != nullptr ? filename : Py_None) < 0) {
    return nullptr;
  }
  // PyErr_SetObject takes its own reference to exc, so the OwnedRef can drop its reference on
  // return.
  PyErr_SetObject(g_model_error, exc.get());
  return nullptr;
}

// An unreadable file: OSError(errno, strerror, filename), which CPython turns
// into the matching subclass (FileNotFoundError for ENOENT, and so on).
PyObject* raise_file_error(const tarvix::Error& error, PyObject* filename) {
  // Without an OS error number, no errno-based subclass applies, so ValueError is raised with the
  // message and the path's repr (%R).
  if (error.os_code == 0) {  // a path holding a NUL byte
    PyErr_Format(PyExc_ValueError, "%s: %R", error.message.c_str(), filename);
    return nullptr;
  }
  // "isO" passes errno as an int, its C-library description, and filename (O adds a reference, so
  // the caller keeps its own).
  OwnedRef exc = OwnedRef::steal(PyObject_CallFunction(
      PyExc_OSError, "isO", error.os_code, std::strerror(error.os_code), filename));
  if (!exc) return nullptr;
  // Raises with the instance's actual type, e.g. FileNotFoundError rather than the OSError that
  // was called, so except clauses on the subclass match.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

// os.fspath(value) as text: str and os.PathLike; bytes paths are decoded
// with the file system encoding. Returns the path as a new str (for
// messages and `filename`), or nullptr with an exception set.
PyObject* to_path(const char* name, PyObject* value, std::string& out) {
  // PyOS_FSPath accepts str, bytes and objects with __fspath__, and fails with TypeError
  // otherwise; that error goes to prefix_pending_type_error together with the parameter name.
  OwnedRef path = OwnedRef::steal(PyOS_FSPath(value));
  if (!path) return prefix_pending_type_error(name), nullptr;
  // For a str result, release() hands its reference straight to text; a bytes result is decoded
  // instead, and path drops its own reference at scope exit.
  OwnedRef text = OwnedRef::steal(
      PyBytes_Check(path.get())
          ? PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()),
                                             PyBytes_GET_SIZE(path.get()))
          : path.release());
  // to_text fills `out` from the str; on success the str's reference passes to the caller, who
  // must release it.
  if (!text || !to_text(name, text.get(), out)) return nullptr;
  return text.release();
}

// Engine from a parsed container and vocabulary text; the file names (null
// for from_bytes) go into the messages.
PyObject* build(std::vector<std::uint8_t> weights, const std::string& vocab_text,
                PyObject* weights_name, PyObject* vocab_name) {
  // weights is taken by value and moved into the parser, so callers give up their buffer (load
  // through take(), from_bytes through std::move).
  tarvix::Result<tarvix::SafeTensors> tensors = tarvix::SafeTensors::parse(std::move(weights));
  // Message prefix: "weights file <path>" when loaded from a file, plain "weights" for from_bytes;
  // the path text is read from the str that to_path made.
  const std::string where =
      weights_name != nullptr ? std::string("weights file ") + PyUnicode_AsUTF8(weights_name)
                              : std::string("weights");
  if (!tensors.ok()) return raise_model_error(where + ": " + tensors.error().message, weights_name);
  tarvix::Tokenizer tokenizer = tarvix::Tokenizer::from_vocab_text(vocab_text);
  // The size is read before the tokenizer is moved into the engine, because the moved-from object
  // can no longer be asked.
  const std::size_t entries = tokenizer.vocab_size();
  tarvix::Result<Engine> engine = Engine::create(tensors.take(), std::move(tokenizer));
  if (!engine.ok()) return raise_model_error(where + ": " + engine.error().message, weights_name);
  const std::uint64_t expected = engine.value().model().config().vocab_size;
  // Checked only after Engine::create succeeds, since the expected count comes from the created
  // model's config; e.g. a 32000-entry vocabulary with weights that expect 32128 gives "vocabulary
  // v has 32000 entries but the weights file w expects 32128: ...", and filename is set to the
  // vocabulary file.
  if (entries != expected) {
    const std::string vocab = vocab_name != nullptr
                                  ? std::string("vocabulary ") + PyUnicode_AsUTF8(vocab_name)
                                  : std::string("the vocabulary");
    return raise_model_error(vocab + " has " + std::to_string(entries) +
                                 " entries but the " + where + " expects " +
                                 std::to_string(expected) +
                                 ": the vocabulary does not belong to these weights",
                             vocab_name != nullptr ? vocab_name : weights_name);
  }
  // On success the engine is moved into a new instance of the Engine heap type.
  return new_engine_object(g_engine_type, engine.take());
}

// ---------------------------------------------------------------------------
// Methods.

bool check_self(PyObject* self) { return native_engine(self) != nullptr; }

// Static method, so the first parameter is unused. Both paths are converted before either file is
// read, so a bad vocab_path type is reported without opening the weights file.
PyObject* engine_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<2> params{"Engine.load()", {"weights_path", "vocab_path"}};
  PyObject* a[2];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string weights_path, vocab_path;
    const OwnedRef weights_name = OwnedRef::steal(to_path("weights_path", a[0], weights_path));
    if (!weights_name) return nullptr;
    const OwnedRef vocab_name = OwnedRef::steal(to_path("vocab_path", a[1], vocab_path));
    if (!vocab_name) return nullptr;
    // The weights file is read first; when both files are unreadable, the error names
    // weights_path.
    tarvix::Result<std::vector<std::uint8_t>> weights = tarvix::read_file_bytes(weights_path);
    if (!weights.ok()) return raise_file_error(weights.error(), weights_name.get());
    tarvix::Result<std::vector<std::uint8_t>> vocab = tarvix::read_file_bytes(vocab_path);
    if (!vocab.ok()) return raise_file_error(vocab.error(), vocab_name.get());
    const std::vector<std::uint8_t>& v = vocab.value();
    // The whole file is copied into a string and checked at once; the message uses the converted
    // path text, and filename gets the str.
    const std::string vocab_text(v.begin(), v.end());
    if (!tarvix::is_valid_utf8(vocab_text)) {
      return raise_model_error(std::string("vocabulary ") + vocab_path +
                                   " is not valid UTF-8 text",
                               vocab_name.get());
    }
    return build(weights.take(), vocab_text, weights_name.get(), vocab_name.get());
  });
}

PyObject* engine_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Params<2> params{"Engine.from_bytes()", {"weights", "vocab_text"}};
  PyObject* a[2];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    // Only objects that expose the buffer protocol are taken; anything else raises the conversion
    // error naming weights.
    if (PyUnicode_Check(a[0]) || PyObject_CheckBuffer(a[0]) == 0) {
      return cannot_convert("weights", a[0], "bytes-like object"), nullptr;
    }
    Py_buffer view;
    // PyBUF_SIMPLE asks for a contiguous byte view; an exporter that cannot give one fails here
    // with its own exception.
    if (PyObject_GetBuffer(a[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    const auto* data = static_cast<const std::uint8_t*>(view.buf);
    // The bytes are copied before the view is released, so the engine never refers to the caller's
    // buffer, and the object may change afterwards.
    std::vector<std::uint8_t> weights(data, data + view.len);
    PyBuffer_Release(&view);
    std::string vocab_text;
    if (!to_text("vocab_text", a[1], vocab_text)) return nullptr;
    return build(std::move(weights), vocab_text, nullptr, nullptr);
  });
}

PyObject* engine_generate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Params<5> params{
      "Engine.generate()", {"query", "tools_json", "guided", "callback", "copy_strings"}, 2};
  // self is checked before the arguments are bound, so calling the method on any other object
  // raises the TypeError from native_engine.
  if (!check_self(self)) return nullptr;
  PyObject* a[5];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string query, tools_json;
    if (!to_text("query", a[0], query)) return nullptr;
    if (!to_text("tools_json", a[1], tools_json)) return nullptr;
    // An absent argument is left null in a[] and counts as False; PyObject_IsTrue returns -1 when
    // __bool__ raises, and that exception is passed on.
    const int guided = a[2] != nullptr ? PyObject_IsTrue(a[2]) : 0;
    if (guided < 0) return nullptr;
    const int copy_strings = a[4] != nullptr ? PyObject_IsTrue(a[4]) : 0;
    if (copy_strings < 0) return nullptr;
    // None and an absent callback both mean that no callback is made.
    PyObject* callback = a[3] != nullptr && a[3] != Py_None ? a[3] : nullptr;
    if (callback != nullptr && !PyCallable_Check(callback)) {
      return cannot_convert("callback", callback, "callable"), nullptr;
    }
    const OwnedRef hold(callback);
    // Stops at once (false) when the callback raised or a signal handler did
    // (Ctrl-C); the exception stays set and is raised when generate returns.
    const tarvix::StepObserver observer = [callback](std::uint32_t id, const std::string& piece) {
      // Checked before the callback, so Ctrl-C also stops generation when no callback is given.
      if (PyErr_CheckSignals() < 0) return false;
      if (callback == nullptr) return true;
      // "kN" passes the id as an unsigned long and a new str that N hands over without an extra
      // reference; if str_from_utf8 returns null, the call fails as well and its error stays set.
      OwnedRef result = OwnedRef::steal(PyObject_CallFunction(
          callback, "kN", static_cast<unsigned long>(id), str_from_utf8(piece)));
      // Any return value, None included, continues generation; only a raised exception (null
      // result) stops it.
      return static_cast<bool>(result);
    };
    tarvix::GenerateOptions options;
    options.schema_guided = guided != 0;
    options.copy_strings = copy_strings != 0;
    // on_token points at observer, which lives in this lambda until generate returns.
    options.on_token = &observer;
    SharedBorrow borrow(self);
    const tarvix::Generation out = borrow.engine().generate(query, tools_json, options);
    // stopped means the observer returned false; returning nullptr raises the exception it left,
    // and the partial text is dropped.
    if (out.stopped) return nullptr;
    OwnedRef ids = OwnedRef::steal(id_list(out.token_ids));
    if (!ids) return nullptr;
    // "(NOOK)": N hands the new str to the tuple, O adds references to ids and the bool (ids' own
    // reference is dropped by its OwnedRef), and K carries the prompt token count; a null str
    // makes Py_BuildValue fail.
    return Py_BuildValue("(NOOK)", str_from_utf8(out.final_text), ids.get(),
                         out.complete ? Py_True : Py_False,
                         static_cast<unsigned long long>(out.prompt_tokens));
  });
}

PyObject* engine_encode_contrastive(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const Params<1> params{"Engine.encode_contrastive()", {"text"}};
  if (!check_self(self)) return nullptr;
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string text;
    if (!to_text("text", a[0], text)) return nullptr;
    SharedBorrow borrow(self);
    const std::optional<std::vector<float>> e = borrow.engine().encode_contrastive(text);
    // An empty optional comes back as None rather than as an error.
    if (!e) Py_RETURN_NONE;
    return float_list(*e);
  });
}

PyObject* engine_rank_tools(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Params<3> params{"Engine.rank_tools()", {"query", "descriptions", "k"}};
  if (!check_self(self)) return nullptr;
  PyObject* a[3];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string query;
    std::vector<std::string> descriptions;
    std::uint64_t k = 0;
    if (!to_text("query", a[0], query)) return nullptr;
    if (!to_text_list("descriptions", a[1], descriptions)) return nullptr;
    if (!to_u64("k", a[2], k)) return nullptr;
    SharedBorrow borrow(self);
    return ranked_list(borrow.engine().rank_tools_cached(query, descriptions, k));
  });
}

// Relu breaks out to the return after the switch, so every path returns a name, including a value
// outside the three cases.
const char* activation_name(tarvix::Activation a) {
  switch (a) {
    case tarvix::Activation::SwiGlu: return "swiglu";
    case tarvix::Activation::GeGlu: return "geglu";
    case tarvix::Activation::Relu: break;
  }
  return "relu";
}

PyObject* engine_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Params<0> params{"Engine.config()", {nullptr}};
  if (!check_self(self)) return nullptr;
  // a has one element because a C++ array cannot have zero length.
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  const Engine& engine = *native_engine(self);
  const tarvix::ModelConfig& c = engine.model().config();
  // Thirteen entries; each s is a key, and the code after it converts the next value: nine K
  // integers, then rope_theta as d (cast to double, since d reads a double), activation as s,
  // no_feedforward as O (a new reference to the bool) and contrastive_dim as K.
  return Py_BuildValue(
      "{sKsKsKsKsKsKsKsKsKsdsssOsK}", "d_model", c.d_model, "num_heads", c.num_heads,
      "num_kv_heads", c.num_kv_heads, "num_encoder_layers", c.num_encoder_layers,
      "num_decoder_layers", c.num_decoder_layers, "vocab_size", c.vocab_size, "max_enc_len",
      c.max_enc_len, "max_dec_len", c.max_dec_len, "ffn_dim", c.ffn_dim, "rope_theta",
      static_cast<double>(c.rope_theta), "activation", activation_name(c.activation),
      "no_feedforward", c.no_feedforward ? Py_True : Py_False, "contrastive_dim",
      static_cast<unsigned long long>(engine.contrastive_dim()));
}

PyObject* engine_tokenize(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const Params<1> params{"Engine.tokenize()", {"text"}};
  if (!check_self(self)) return nullptr;
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string text;
    if (!to_text("text", a[0], text)) return nullptr;
    return id_list(native_engine(self)->tokenizer().encode(text));
  });
}

PyObject* engine_vocab_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Params<0> params{"Engine.vocab_size()", {nullptr}};
  if (!check_self(self)) return nullptr;
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  // This is the tokenizer's entry count, which build has already checked against the model
  // config's vocab_size.
  return PyLong_FromSize_t(native_engine(self)->tokenizer().vocab_size());
}

PyObject* engine_set_threads(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Params<1> params{"Engine.set_threads()", {"threads"}};
  if (!check_self(self)) return nullptr;
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t threads = 0;
  if (!to_u64("threads", a[0], threads)) return nullptr;
  // e.g. set_threads(0), or a count above kMaxThreads, raises ValueError and leaves the engine's
  // count unchanged.
  if (threads < 1 || threads > tarvix::kMaxThreads) {
    PyErr_Format(PyExc_ValueError, "threads must be from 1 to %u, not %llu", tarvix::kMaxThreads,
                 static_cast<unsigned long long>(threads));
    return nullptr;
  }
  // engine_of gives a mutable engine, unlike native_engine's const pointer, because the thread
  // count is changed in place.
  engine_of(self).set_threads(static_cast<unsigned>(threads));
  Py_RETURN_NONE;
}

PyObject* engine_threads(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<0> params{"Engine.threads()", {nullptr}};
  if (!check_self(self)) return nullptr;
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return PyLong_FromUnsignedLong(native_engine(self)->threads());
}

// Installed as tp_new, so calling Engine() from Python fails; instances are made only in build,
// through new_engine_object.
PyObject* engine_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "use Engine.load() or Engine.from_bytes()");
  return nullptr;
}

// The cast through void(*)(void) stores a fastcall function in the PyCFunction field; the
// METH_FASTCALL | METH_KEYWORDS flags tell CPython which signature to call it with.
#define TARVIX_FASTCALL(fn) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// Each docstring starts with a signature line ended by "\n--\n\n", which CPython exposes as
// __text_signature__; $self marks the bound parameter.
PyMethodDef engine_methods[] = {
    {"load", TARVIX_FASTCALL(engine_load), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "load(weights_path, vocab_path)\n--\n\nLoad from a weights file and a vocabulary file."},
    {"from_bytes", TARVIX_FASTCALL(engine_from_bytes),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(weights, vocab_text)\n--\n\nLoad from weights bytes and vocabulary text."},
    {"generate", TARVIX_FASTCALL(engine_generate), METH_FASTCALL | METH_KEYWORDS,
     "generate($self, query, tools_json, guided=False, callback=None, copy_strings=False)\n--\n\n"
     "Generate one call: (text, ids, complete, prompt_tokens)."},
    {"encode_contrastive", TARVIX_FASTCALL(engine_encode_contrastive),
     METH_FASTCALL | METH_KEYWORDS,
     "encode_contrastive($self, text)\n--\n\nThe contrastive embedding, or None without a head."},
    {"rank_tools", TARVIX_FASTCALL(engine_rank_tools), METH_FASTCALL | METH_KEYWORDS,
     "rank_tools($self, query, descriptions, k)\n--\n\n(index, cosine score) pairs, best first; the descriptions'\n"
     "embeddings are kept for the next call."},
    {"set_threads", TARVIX_FASTCALL(engine_set_threads), METH_FASTCALL | METH_KEYWORDS,
     "set_threads($self, threads)\n--\n\nThreads each request may use, 1 to 64; the results are the\n"
     "same bits for every count."},
    {"threads", TARVIX_FASTCALL(engine_threads), METH_FASTCALL | METH_KEYWORDS,
     "threads($self)\n--\n\nThreads each request may use."},
    {"config", TARVIX_FASTCALL(engine_config), METH_FASTCALL | METH_KEYWORDS,
     "config($self)\n--\n\nThe model configuration as a dict."},
    {"tokenize", TARVIX_FASTCALL(engine_tokenize), METH_FASTCALL | METH_KEYWORDS,
     "tokenize($self, text)\n--\n\nToken ids of text."},
    {"vocab_size", TARVIX_FASTCALL(engine_vocab_size), METH_FASTCALL | METH_KEYWORDS,
     "vocab_size($self)\n--\n\nEntries of the vocabulary."},
    {nullptr, nullptr, 0, nullptr},
};

// Slots for PyType_FromSpec; the list ends with the {0, nullptr} sentinel.
PyType_Slot engine_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_object_dealloc)},
    {Py_tp_methods, engine_methods},
    {Py_tp_doc, const_cast<char*>("A loaded model; see tarvix.Engine for the public interface.")},
    {0, nullptr},
};

// basicsize is EngineObject's size, so each instance has room for its C++ fields; itemsize is 0
// because instances are fixed-size. Default flags leave out Py_TPFLAGS_BASETYPE, so Python code
// cannot subclass Engine.
PyType_Spec engine_spec = {
    "tarvix._native.Engine",
    static_cast<int>(sizeof(EngineObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    engine_slots,
};

// PyModule_AddObjectRef, which Python 3.9 lacks.
bool add_ref(PyObject* module, const char* name, PyObject* value) {
  // PyModule_AddObject steals the reference only on success, so an extra reference is taken first
  // and given back on failure; the caller keeps its own either way.
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) == 0) return true;
  Py_DECREF(value);
  return false;
}

using Register = bool (*)(PyObject* module);
// Add a source file's registration function here.
constexpr Register kRegistrations[] = {register_engine, register_guide, register_weights,
                                      register_text};

// m_size -1 keeps no per-module state; the module has no functions of its own, and everything is
// added by the registration functions.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tarvix._native", "Private native layer of the tarvix package.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// The type is created on the first call only; a later call adds the same type object again, so
// *type must point to storage that outlives the module.
bool add_type(PyObject* module, const char* name, PyType_Spec* desc, PyTypeObject** type) {
  if (*type == nullptr) {
    *type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(desc));
    if (*type == nullptr) return false;
  }
  return add_ref(module, name, reinterpret_cast<PyObject*>(*type));
}

const tarvix::Engine* native_engine(PyObject* obj) {
  // PyObject_TypeCheck also accepts subtypes; until register_engine has run, g_engine_type is null
  // and every object is refused.
  if (obj != nullptr && g_engine_type != nullptr && PyObject_TypeCheck(obj, g_engine_type)) {
    return &engine_of(obj);
  }
  // e.g. passing a str gives "'str' object cannot be converted to 'Engine'".
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Engine'",
               obj != nullptr ? type_name(obj) : "NoneType");
  return nullptr;
}

bool register_engine(PyObject* module) {
  // Only the first call creates ModelError; later calls reuse it, together with the Engine type.
  if (g_engine_type == nullptr) {
    // `filename` is None on the class, so instances raised from Python have it too.
    OwnedRef attributes = OwnedRef::steal(Py_BuildValue("{sO}", "filename", Py_None));
    if (!attributes) return false;
    // Because ModelError subclasses ValueError, an except ValueError clause also catches model
    // errors.
    g_model_error = PyErr_NewExceptionWithDoc(
        "tarvix.ModelError",
        "A model the engine cannot use for what was asked: a malformed or refused weights "
        "file, a vocabulary that is not UTF-8 or does not belong to the weights, or no "
        "contrastive head for retrieval. `filename` names the file at fault, if any.",
        PyExc_ValueError, attributes.get());
    if (g_model_error == nullptr) return false;
  }
  // Both objects are added with new references, so the globals keep their own; && stops at the
  // first failure.
  return add_type(module, "Engine", &engine_spec, &g_engine_type) &&
         add_ref(module, "ModelError", g_model_error);
}

}  // namespace tarvix_python

PyMODINIT_FUNC PyInit__native(void) {
  // If a registration fails, the partly filled module is dropped and nullptr is returned with that
  // registration's exception set.
  PyObject* module = PyModule_Create(&tarvix_python::module_def);
  if (module == nullptr) return nullptr;
  // register_engine runs first, so ModelError and Engine are in the module before the other files
  // add theirs.
  for (tarvix_python::Register add : tarvix_python::kRegistrations) {
    if (!add(module)) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  return module;
}
