// tarvix._native's view of a weights file, for `tarvix inspect` and `tarvix
// quantize`: the container reader and its tensor table, the configuration
// with the origin of each value, the loader's tensor names and the 4-bit
// quantizer. Conversions only; the rules live in infer/ and core/.
//
// The functions behave like this Python:
//
//   class Container:
//       def __init__(self, data: bytes-like) -> None
//           # ValueError(message) for a container the reader refuses
//       def tensors(self) -> list[tuple[str, str, list[int], tuple[int, int]]]
//           # (name, dtype, shape, (start, end)) in header order; names as written
//       def metadata(self) -> list[tuple[str, str]]   # in the order first written
//       def data_size(self) -> int                    # bytes after the header
//       def tensor_f32(self, name) -> bytearray | None   # float32 values, native order
//       def tensor_bytes(self, name) -> bytes | None
//       def element_count(self, name) -> int | None      # len of tensor_f32, no decoding
//           # these three: None when absent (or an I4 shape mismatch for the float
//           # ones); ValueError("tensor offset out of range: <name>")
//
//   def read_config(metadata: dict[str, str])
//       -> tuple[list[tuple[str, object, str | None, list[str]]], str | None]
//       # ([(field, value, metadata key taken or None, values not understood)], the
//       # refusal message or None), fields in the order the loader reads them
//   def tensor_slots(metadata: dict[str, str]) -> list[tuple[str, str, int, int, int]]
//       # (name, role, in_feat, out_feat, length) in the order the loader reads them;
//       # roles "embedding", "linear", "vector", "scalar", "head"; ValueError when refused
//   def quantize(weights: bytes-like, in_feat: int, out_feat: int) -> tuple[bytes, bytes, int]
//       # (packed bytes, float32 scales, groups) of an input-major float32 matrix

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/numbers.h"
#include "core/quant.h"
#include "infer/loader.h"
#include "infer/safetensors.h"
#include "python/binding.h"
#include "python/native.h"

namespace tarvix_python {
namespace {

// Each instance starts with tensors null, because PyType_GenericNew zero-fills the object;
// container_init installs a parsed container, container_dealloc deletes it, and every method
// reaches it through tensors_of, which refuses an object whose __init__ never succeeded.
struct ContainerObject {
  PyObject_HEAD
  tarvix::SafeTensors* tensors;  // nullptr until __init__ succeeded
};

// A copy of a bytes-like argument (str refused).
bool to_buffer(const char* name, PyObject* value, std::vector<std::uint8_t>& out) {
  // A str is refused even though it is text, and so is any object without the buffer protocol;
  // only bytes, bytearray, memoryview and similar objects get through.
  if (PyUnicode_Check(value) || PyObject_CheckBuffer(value) == 0) {
    return cannot_convert(name, value, "bytes-like object");
  }
  // PyBUF_SIMPLE asks for one contiguous run of bytes, so view.len is the whole length. The bytes
  // are copied and the view released at once, so the parsed container owns its data and the caller
  // may change or free the original afterwards.
  Py_buffer view;
  if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) return false;
  const auto* data = static_cast<const std::uint8_t*>(view.buf);
  out.assign(data, data + view.len);
  PyBuffer_Release(&view);
  return true;
}

// The engine's message becomes a ValueError. If the message cannot become a str, the exception
// from that conversion stays set instead. The result is always nullptr, so callers can return it
// directly.
PyObject* raise_value_error(const tarvix::Error& error) {
  OwnedRef text = OwnedRef::steal(str_from_utf8(error.message));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

// A shape becomes a list of Python ints. PyList_SET_ITEM takes over each new item and fills a slot
// that PyList_New left empty; on a failed item the partly filled list is released, which CPython
// allows for empty slots.
PyObject* u64_list(const std::vector<std::uint64_t>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Appends a new reference; false (item released) on failure.
bool append_new(PyObject* list, PyObject* item) {
  // A null item means building it already failed and set an exception. PyList_Append adds its own
  // reference, so the caller's reference is dropped on success and on failure alike.
  if (item == nullptr) return false;
  const int rc = PyList_Append(list, item);
  Py_DECREF(item);
  return rc == 0;
}

// Runs on every __init__ call. It parses a private copy of the data, and only on success replaces
// any container from an earlier call. A refused container leaves the previous one in place and
// raises ValueError. guarded yields a PyObject, so None marks success and is turned into the 0 or
// -1 that tp_init must return.
int container_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"data", nullptr};
  PyObject* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Container", const_cast<char**>(kNames),
                                   &data)) {
    return -1;
  }
  PyObject* done = guarded([&]() -> PyObject* {
    std::vector<std::uint8_t> buffer;
    if (!to_buffer("data", data, buffer)) return nullptr;
    tarvix::Result<tarvix::SafeTensors> parsed = tarvix::SafeTensors::parse(std::move(buffer));
    if (!parsed.ok()) return raise_value_error(parsed.error());
    auto* obj = reinterpret_cast<ContainerObject*>(self);
    // On the first call this deletes a null pointer, which does nothing. On a repeated __init__ it
    // frees the earlier container before the new one takes its place.
    delete obj->tensors;
    obj->tensors = new tarvix::SafeTensors(parsed.take());
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// The container is deleted before tp_free releases the object's memory. The type reference is
// dropped last, because instances of heap types own one.
void container_dealloc(PyObject* self) {
  delete reinterpret_cast<ContainerObject*>(self)->tensors;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Sets ValueError and returns null when no __init__ has succeeded, for example an object made by
// __new__ alone. Every Container method checks this result first.
const tarvix::SafeTensors* tensors_of(PyObject* self) {
  const tarvix::SafeTensors* t = reinterpret_cast<ContainerObject*>(self)->tensors;
  if (t == nullptr) PyErr_SetString(PyExc_ValueError, "Container was not initialised");
  return t;
}

// tensors() lists the tensor table in the order the header wrote it.
PyObject* container_tensors(PyObject* self, PyObject*) {
  const tarvix::SafeTensors* t = tensors_of(self);
  if (t == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    using Entry = std::pair<const std::string*, const tarvix::TensorEntry*>;
    std::vector<Entry> order;
    order.reserve(t->tensors.size());
    // t->tensors is iterated as (name, entry) pairs, which need not be in header order. Pointers
    // are collected and sorted by header_index instead: headers naming b then a give b index 0 and
    // a index 1, so b comes first. The pointers stay valid because the map is not changed while
    // they are used.
    for (const auto& [name, entry] : t->tensors) order.emplace_back(&name, &entry);
    std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
      return a.second->header_index < b.second->header_index;
    });
    OwnedRef list = OwnedRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [name, e] : order) {
      PyObject* shape = u64_list(e->shape);
      if (shape == nullptr) return nullptr;
      // With N, the new name and shape references go to the tuple, and (start, end) becomes a
      // nested pair of ints from data_offsets.
      if (!append_new(list.get(), Py_BuildValue("(NsN(KK))", str_from_utf8(*name),
                                                tarvix::dtype_name(e->dtype), shape,
                                                static_cast<unsigned long long>(e->data_offsets[0]),
                                                static_cast<unsigned long long>(e->data_offsets[1])))) {
        return nullptr;
      }
    }
    return list.release();
  });
}

// Keys come from metadata_order, so repeated writes appear once, at their first position. Each
// value is looked up with metadata_value and dereferenced directly.
PyObject* container_metadata(PyObject* self, PyObject*) {
  const tarvix::SafeTensors* t = tensors_of(self);
  if (t == nullptr) return nullptr;
  OwnedRef list = OwnedRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& key : t->metadata_order) {
    if (!append_new(list.get(), Py_BuildValue("(NN)", str_from_utf8(key),
                                              str_from_utf8(*t->metadata_value(key))))) {
      return nullptr;
    }
  }
  return list.release();
}

PyObject* container_data_size(PyObject* self, PyObject*) {
  const tarvix::SafeTensors* t = tensors_of(self);
  if (t == nullptr) return nullptr;
  // data.size() is the size of the data area after the header, which the tensor offsets index
  // into.
  return PyLong_FromSize_t(t->data.size());
}

// The three per-tensor reads: name in, None / value / ValueError out.
template <typename Read>
PyObject* read_tensor(PyObject* self, PyObject* arg, Read read) {
  // Each read returns a result whose value may be absent. An error becomes ValueError and an
  // absent value becomes None. Otherwise the value's type, fixed at compile time for each lambda,
  // chooses the conversion: floats become a bytearray, raw bytes become bytes, and a count becomes
  // an int.
  const tarvix::SafeTensors* t = tensors_of(self);
  if (t == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string name;
    if (!to_text("name", arg, name)) return nullptr;
    auto r = read(*t, name);
    if (!r.ok()) return raise_value_error(r.error());
    if (!r.value()) Py_RETURN_NONE;
    const auto& v = *r.value();
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::vector<float>>) {
      // The floats are written in native byte order, four bytes each, so three values give a
      // 12-byte bytearray. A caller can read it back with array('f') or numpy.frombuffer.
      return PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                           static_cast<Py_ssize_t>(v.size() * sizeof(float)));
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()),
                                       static_cast<Py_ssize_t>(v.size()));
    } else {
      return PyLong_FromUnsignedLongLong(v);
    }
  });
}

PyObject* container_tensor_f32(PyObject* self, PyObject* arg) {
  return read_tensor(self, arg, [](const tarvix::SafeTensors& t, const std::string& name) {
    return t.tensor_f32(name);
  });
}

PyObject* container_tensor_bytes(PyObject* self, PyObject* arg) {
  return read_tensor(self, arg, [](const tarvix::SafeTensors& t, const std::string& name) {
    return t.tensor_bytes(name);
  });
}

// This gives the length that tensor_f32 would have, without decoding, so a caller can check sizes
// cheaply.
PyObject* container_element_count(PyObject* self, PyObject* arg) {
  return read_tensor(self, arg, [](const tarvix::SafeTensors& t, const std::string& name) {
    return t.element_count(name);
  });
}

PyMethodDef container_methods[] = {
    {"tensors", container_tensors, METH_NOARGS,
     "tensors($self)\n--\n\n(name, dtype, shape, (start, end)) of each tensor, in header order."},
    {"metadata", container_metadata, METH_NOARGS,
     "metadata($self)\n--\n\n(key, value) metadata strings in the order first written."},
    {"data_size", container_data_size, METH_NOARGS,
     "data_size($self)\n--\n\nBytes in the data area after the header."},
    {"tensor_f32", container_tensor_f32, METH_O,
     "tensor_f32($self, name, /)\n--\n\nThe tensor decoded to float32 (a bytearray), or None."},
    {"tensor_bytes", container_tensor_bytes, METH_O,
     "tensor_bytes($self, name, /)\n--\n\nThe tensor's stored bytes, or None."},
    {"element_count", container_element_count, METH_O,
     "element_count($self, name, /)\n--\n\nThe length tensor_f32 gives, without decoding."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new is the generic allocator and all parsing is left to tp_init, so an uninitialised object
// can exist; tensors_of guards against it.
PyType_Slot container_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(container_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(container_dealloc)},
    {Py_tp_methods, container_methods},
    {Py_tp_doc, const_cast<char*>("A weights container as the engine's reader parses it.")},
    {0, nullptr},
};

PyType_Spec container_spec = {
    "tarvix._native.Container",
    static_cast<int>(sizeof(ContainerObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    container_slots,
};

// A container holding only the metadata strings of a dict, as the loader's
// configuration functions take them.
bool metadata_container(PyObject* value, tarvix::SafeTensors& out) {
  // Only the metadata map is filled; tensors and data stay empty. Every key and value must be str.
  // A non-str key or value stops the conversion and reports failure, leaving out partly filled.
  if (!PyDict_Check(value)) return cannot_convert("metadata", value, "PyDict");
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &key, &item)) {
    std::string k, v;
    if (!to_text("metadata", key, k) || !to_text("metadata", item, v)) return false;
    out.metadata.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

// Relu breaks out of the switch, so it shares the final return with any value outside the listed
// enumerators; that value also prints as "relu".
const char* activation_name(tarvix::Activation a) {
  switch (a) {
    case tarvix::Activation::SwiGlu: return "swiglu";
    case tarvix::Activation::GeGlu: return "geglu";
    case tarvix::Activation::Relu: break;
  }
  return "relu";
}

// The value of one configuration field as Python sees it.
PyObject* field_value(const tarvix::ModelConfig& c, const std::string& field) {
  // The three non-integer fields are matched first. The integer fields are then looked up in the
  // table by name. A field name that matches none of them raises SystemError.
  if (field == "activation") return PyUnicode_FromString(activation_name(c.activation));
  if (field == "no_feedforward") return PyBool_FromLong(c.no_feedforward);
  if (field == "rope_theta") return PyFloat_FromDouble(static_cast<double>(c.rope_theta));
  const std::pair<const char*, std::uint64_t> integers[] = {
      {"d_model", c.d_model},
      {"num_heads", c.num_heads},
      {"num_kv_heads", c.num_kv_heads},
      {"num_encoder_layers", c.num_encoder_layers},
      {"num_decoder_layers", c.num_decoder_layers},
      {"vocab_size", c.vocab_size},
      {"max_enc_len", c.max_enc_len},
      {"max_dec_len", c.max_dec_len},
      {"ffn_dim", c.ffn_dim},
  };
  for (const auto& [name, value] : integers) {
    if (field == name) return PyLong_FromUnsignedLongLong(value);
  }
  PyErr_Format(PyExc_SystemError, "unknown configuration field %s", field.c_str());
  return nullptr;
}

// Every field comes back with its origin, and a refused configuration is returned as a message
// rather than raised. This lets inspect show values even for a file the loader would refuse.
PyObject* read_config(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    tarvix::SafeTensors meta;
    if (!metadata_container(arg, meta)) return nullptr;
    const tarvix::ConfigReading reading = tarvix::read_config(meta);
    OwnedRef fields = OwnedRef::steal(PyList_New(0));
    if (!fields) return nullptr;
    for (const tarvix::ConfigOrigin& o : reading.origins) {
      OwnedRef texts = OwnedRef::steal(PyList_New(0));
      if (!texts) return nullptr;
      for (const std::string& text : o.ignored) {
        if (!append_new(texts.get(), str_from_utf8(text))) return nullptr;
      }
      PyObject* value = field_value(reading.config, o.field);
      if (value == nullptr) return nullptr;
      // The key slot always holds a new reference, either a fresh str or an extra reference to
      // None, because N below takes it over.
      PyObject* key = Py_None;
      if (o.key != nullptr) key = PyUnicode_FromString(o.key);
      else Py_INCREF(key);
      // N hands over value and key. O only adds a reference to texts, and OwnedRef drops its own
      // at the end of the loop.
      if (!append_new(fields.get(), Py_BuildValue("(sNNO)", o.field, value, key, texts.get()))) {
        return nullptr;
      }
    }
    const tarvix::Status checked = tarvix::check_config(reading.config);
    // O adds a reference to fields for the tuple, so the OwnedRef may still release its own when
    // the lambda returns.
    if (checked.ok()) return Py_BuildValue("(OO)", fields.get(), Py_None);
    return Py_BuildValue("(ON)", fields.get(), str_from_utf8(checked.error().message));
  });
}

// Head breaks out of the switch, so it and any value outside the listed enumerators map to "head".
const char* role_name(tarvix::TensorRole role) {
  switch (role) {
    case tarvix::TensorRole::Embedding: return "embedding";
    case tarvix::TensorRole::Linear: return "linear";
    case tarvix::TensorRole::Vector: return "vector";
    case tarvix::TensorRole::Scalar: return "scalar";
    case tarvix::TensorRole::Head: break;
  }
  return "head";
}

// Unlike read_config, this turns the metadata straight into a configuration and raises ValueError
// when check_config refuses it. No slot list is built for a configuration the loader would not
// load.
PyObject* tensor_slots(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    tarvix::SafeTensors meta;
    if (!metadata_container(arg, meta)) return nullptr;
    const tarvix::ModelConfig config = tarvix::config_from_metadata(meta);
    const tarvix::Status checked = tarvix::check_config(config);
    if (!checked.ok()) return raise_value_error(checked.error());
    const std::vector<tarvix::TensorSlot> slots = tarvix::tensor_slots(config);
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(slots.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const tarvix::TensorSlot& s = slots[i];
      // N takes over the name string. The three sizes go out as unsigned long long, whatever width
      // the slot fields have.
      PyObject* item = Py_BuildValue("(NsKKK)", str_from_utf8(s.name), role_name(s.role),
                                     static_cast<unsigned long long>(s.in_feat),
                                     static_cast<unsigned long long>(s.out_feat),
                                     static_cast<unsigned long long>(s.length));
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

// The buffer must hold exactly in_feat × out_feat float32 values. For in_feat 4 and out_feat 3,
// count is 12 and the buffer must be 48 bytes. checked_mul fails when the product overflows 64
// bits. in_feat 0 is refused first, while out_feat 0 with an empty buffer passes the size check.
PyObject* quantize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params<3> params{"quantize()", {"weights", "in_feat", "out_feat"}};
  PyObject* a[3];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<std::uint8_t> raw;
    std::uint64_t in_feat = 0, out_feat = 0, count = 0;
    if (!to_buffer("weights", a[0], raw)) return nullptr;
    if (!to_u64("in_feat", a[1], in_feat) || !to_u64("out_feat", a[2], out_feat)) return nullptr;
    if (in_feat == 0) {
      PyErr_SetString(PyExc_ValueError, "in_feat must be at least 1");
      return nullptr;
    }
    if (!tarvix::checked_mul(in_feat, out_feat, &count) || raw.size() % sizeof(float) != 0 ||
        count != raw.size() / sizeof(float)) {
      PyErr_Format(PyExc_ValueError, "weights hold %zu bytes, not %llu x %llu float32 values",
                   raw.size(), static_cast<unsigned long long>(in_feat),
                   static_cast<unsigned long long>(out_feat));
      return nullptr;
    }
    // The bytes are copied into a float vector rather than cast in place, because the byte
    // vector's storage has no float alignment. The size check above makes raw.size() equal count ×
    // 4, so the copy fills the vector exactly.
    std::vector<float> weights(count);
    std::memcpy(weights.data(), raw.data(), raw.size());
    const tarvix::QuantLinear q = tarvix::quantize(weights.data(), in_feat, out_feat);
    // y# copies both buffers into new bytes objects. The scales are passed as their byte length,
    // four bytes per float32, and groups as an int.
    return Py_BuildValue(
        "(y#y#K)", reinterpret_cast<const char*>(q.data.data()),
        static_cast<Py_ssize_t>(q.data.size()), reinterpret_cast<const char*>(q.scales.data()),
        static_cast<Py_ssize_t>(q.scales.size() * sizeof(float)),
        static_cast<unsigned long long>(q.groups));
  });
}

// A METH_FASTCALL | METH_KEYWORDS function has a different signature than PyCFunction. Casting
// through void(*)(void) keeps compilers from warning about the function cast, and the flags tell
// CPython how to call it.
#define TARVIX_FASTCALL(fn) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// read_config and tensor_slots take one positional dict through METH_O. quantize accepts keywords.
PyMethodDef functions[] = {
    {"read_config", read_config, METH_O,
     "read_config(metadata, /)\n--\n\n"
     "([(field, value, key or None, values not understood)], refusal or None)."},
    {"tensor_slots", tensor_slots, METH_O,
     "tensor_slots(metadata, /)\n--\n\n"
     "(name, role, in_feat, out_feat, length) of every tensor the loader reads, in order."},
    {"quantize", TARVIX_FASTCALL(quantize), METH_FASTCALL | METH_KEYWORDS,
     "quantize(weights, in_feat, out_feat)\n--\n\n"
     "(packed bytes, float32 scales, groups) of an input-major float32 matrix."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The created type is kept in a function-local static. The && chain stops at the first failure, so
// the functions are not added when Container could not be added.
bool register_weights(PyObject* module) {
  static PyTypeObject* type = nullptr;
  return add_type(module, "Container", &container_spec, &type) &&
         PyModule_AddFunctions(module, functions) == 0;
}

}  // namespace tarvix_python
