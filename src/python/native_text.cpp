// tarvix._native.Tokenizer, Constraint and the prompt-text functions: the
// engine's own tokenizer, prompt assembly, output text and name/key
// constraint, for the training code and the PyTorch reference that must see
// exactly what the engine sees. Conversions only; the logic lives in infer/.
//
// The module behaves like this Python:
//
//   class Tokenizer:
//       def __init__(self, vocab_text: str) -> None  # one token per line, optional tab and score
//       def __len__(self) -> int
//       def encode(self, text: str) -> list[int]
//       def encode_normalized(self, text: str) -> list[int]  # text already in normalize()'s form
//       @staticmethod
//       def normalize(text: str) -> str    # trimmed, "\u2581" in front, each white-space run one "\u2581"
//       def decode(self, ids: Sequence[int]) -> str   # ids beyond the vocabulary skipped
//       def tokens(self) -> list[str]      # the vocabulary's entries as written
//       def pieces(self) -> list[str]      # what each id prints: "\u2581" as a space
//       def prompt(self, query: str, tools_json: str, max_enc_len: int) -> list[int]
//           # the encoder's ids for a request ([] when neither text has an id)
//       def call_text(self, ids: Sequence[int], tools_json: str) -> str
//           # generated ids as the engine prints them: caller's tool names restored
//
//   class Constraint:                      # the unguided decoder's name/key constraint
//       def __init__(self, tokenizer: Tokenizer, tools_json: str) -> None
//       def advance_token(self, id: int) -> None
//       def allowed(self) -> list[int] | None  # ids allowed next; None when every id is
//
//   def to_snake_case(name: str) -> str
//   def prompt_tool_text(tools_json: str) -> str   # the tool text the encoder reads
//   def replace_name_values(text: str, pairs: Sequence[tuple[str, str]]) -> str
//   def build_prompt(query_ids, tool_ids, max_enc_len: int) -> list[int]

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infer/constrained.h"
#include "infer/prompt.h"
#include "infer/tokenizer.h"
#include "infer/tools.h"
#include "python/binding.h"
#include "python/native.h"

namespace tarvix_python {
namespace {

PyTypeObject* g_tokenizer_type = nullptr;   // strong reference, never released
PyTypeObject* g_constraint_type = nullptr;  // strong reference, never released

// A tokenizer and, built when the first Constraint over it needs it, the
// piece index that every such constraint shares (as an Engine's requests do).
struct TextState {
  tarvix::Tokenizer tokenizer;
  std::shared_ptr<const tarvix::PieceIndex> pieces;
};

struct TokenizerObject {
  PyObject_HEAD
  TextState* state;  // set by tp_new, never null afterwards
};

struct ConstraintObject {
  PyObject_HEAD
  tarvix::ConstrainedDecoder* decoder;  // set by tp_new, never null afterwards
  std::size_t vocab_size;
};

TextState& state_of(PyObject* self) { return *reinterpret_cast<TokenizerObject*>(self)->state; }

// The index the engine builds from the same vocabulary: every id's piece.
const std::shared_ptr<const tarvix::PieceIndex>& piece_index(TextState& state) {
  if (!state.pieces) {
    const tarvix::Tokenizer& tok = state.tokenizer;
    std::vector<std::pair<std::uint32_t, std::string>> pieces;
    pieces.reserve(tok.vocab_size());
    for (std::size_t id = 0; id < tok.vocab_size(); ++id) {
      const auto id32 = static_cast<std::uint32_t>(id);
      pieces.emplace_back(id32, tok.token_piece(id32));
    }
    state.pieces = tarvix::PieceIndex::create(pieces);
  }
  return state.pieces;
}

// A sequence of int to token ids; an int outside [0, 2^32) raises
// OverflowError.
bool to_ids(const char* name, PyObject* value, std::vector<std::uint32_t>& out) {
  const Py_ssize_t reserve = check_sequence(name, value);
  if (reserve < 0) return false;
  out.reserve(static_cast<std::size_t>(reserve));
  return for_each_item(value, [&](PyObject* element) {
    std::uint64_t id = 0;
    if (!to_u64(name, element, id)) return false;
    if (id > 0xFFFFFFFFull) {
      PyErr_Format(PyExc_OverflowError, "argument '%s': token id %llu out of range", name,
                   static_cast<unsigned long long>(id));
      return false;
    }
    out.push_back(static_cast<std::uint32_t>(id));
    return true;
  });
}

PyObject* text_list(const std::vector<std::string>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = str_from_utf8(texts[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Binds a vectorcall argument array of one text argument.
bool one_text(const Params<1>& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              std::string& out) {
  PyObject* a[1];
  return bind_arguments(params, args, nargs, kwnames, a) && to_text(params.names[0], a[0], out);
}

// ---------------------------------------------------------------------------
// Tokenizer.

PyObject* tokenizer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"vocab_text", nullptr};
  PyObject* text_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Tokenizer", const_cast<char**>(kNames),
                                   &text_obj)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    std::string vocab_text;
    if (!to_text("vocab_text", text_obj, vocab_text)) return nullptr;
    auto state = std::make_unique<TextState>(
        TextState{tarvix::Tokenizer::from_vocab_text(vocab_text), nullptr});
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    reinterpret_cast<TokenizerObject*>(self)->state = state.release();
    return self;
  });
}

void tokenizer_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<TokenizerObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to the type
}

Py_ssize_t tokenizer_len(PyObject* self) {
  return static_cast<Py_ssize_t>(state_of(self).tokenizer.vocab_size());
}

PyObject* tokenizer_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Params<1> params{"Tokenizer.encode()", {"text"}};
  return guarded([&]() -> PyObject* {
    std::string text;
    if (!one_text(params, args, nargs, kwnames, text)) return nullptr;
    return id_list(state_of(self).tokenizer.encode(text));
  });
}

PyObject* tokenizer_encode_normalized(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const Params<1> params{"Tokenizer.encode_normalized()", {"text"}};
  return guarded([&]() -> PyObject* {
    std::string text;
    if (!one_text(params, args, nargs, kwnames, text)) return nullptr;
    return id_list(state_of(self).tokenizer.encode_normalized(text));
  });
}

PyObject* tokenizer_normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Params<1> params{"Tokenizer.normalize()", {"text"}};
  return guarded([&]() -> PyObject* {
    std::string text;
    if (!one_text(params, args, nargs, kwnames, text)) return nullptr;
    return str_from_utf8(tarvix::Tokenizer::normalize(text));
  });
}

PyObject* tokenizer_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Params<1> params{"Tokenizer.decode()", {"ids"}};
  PyObject* a[1];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<std::uint32_t> ids;
    if (!to_ids("ids", a[0], ids)) return nullptr;
    return str_from_utf8(state_of(self).tokenizer.decode(ids));
  });
}

PyObject* tokenizer_tokens(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return text_list(state_of(self).tokenizer.id_to_token()); });
}

PyObject* tokenizer_pieces(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const tarvix::Tokenizer& tok = state_of(self).tokenizer;
    std::vector<std::string> pieces(tok.vocab_size());
    for (std::size_t id = 0; id < pieces.size(); ++id) {
      pieces[id] = tok.token_piece(static_cast<std::uint32_t>(id));
    }
    return text_list(pieces);
  });
}

PyObject* tokenizer_prompt(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Params<3> params{"Tokenizer.prompt()", {"query", "tools_json", "max_enc_len"}};
  PyObject* a[3];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string query, tools_json;
    std::uint64_t max_enc_len = 0;
    if (!to_text("query", a[0], query)) return nullptr;
    if (!to_text("tools_json", a[1], tools_json)) return nullptr;
    if (!to_u64("max_enc_len", a[2], max_enc_len)) return nullptr;
    const std::string tool_text =
        tarvix::prompt_tool_text(tools_json, tarvix::parse_tools(tools_json));
    return id_list(tarvix::encode_prompt(state_of(self).tokenizer, query, tool_text, max_enc_len));
  });
}

PyObject* tokenizer_call_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Params<2> params{"Tokenizer.call_text()", {"ids", "tools_json"}};
  PyObject* a[2];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<std::uint32_t> ids;
    std::string tools_json;
    if (!to_ids("ids", a[0], ids)) return nullptr;
    if (!to_text("tools_json", a[1], tools_json)) return nullptr;
    return str_from_utf8(
        tarvix::call_text(state_of(self).tokenizer, ids, tarvix::parse_tools(tools_json)));
  });
}

#define TARVIX_FASTCALL(fn) \
  reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

PyMethodDef tokenizer_methods[] = {
    {"encode", TARVIX_FASTCALL(tokenizer_encode), METH_FASTCALL | METH_KEYWORDS,
     "encode($self, text)\n--\n\nToken ids of text, as the engine encodes it."},
    {"encode_normalized", TARVIX_FASTCALL(tokenizer_encode_normalized),
     METH_FASTCALL | METH_KEYWORDS,
     "encode_normalized($self, text)\n--\n\nToken ids of a text already in normalize()'s form."},
    {"normalize", TARVIX_FASTCALL(tokenizer_normalize), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "normalize(text)\n--\n\nThe text the tokenizer merges: white space trimmed, a leading "
     "U+2581, every white-space run one U+2581."},
    {"decode", TARVIX_FASTCALL(tokenizer_decode), METH_FASTCALL | METH_KEYWORDS,
     "decode($self, ids)\n--\n\nThe pieces of ids joined, leading white space removed."},
    {"tokens", tokenizer_tokens, METH_NOARGS,
     "tokens($self)\n--\n\nThe vocabulary's entries as written, by id."},
    {"pieces", tokenizer_pieces, METH_NOARGS,
     "pieces($self)\n--\n\nWhat each id prints, by id: its entry with U+2581 as a space."},
    {"prompt", TARVIX_FASTCALL(tokenizer_prompt), METH_FASTCALL | METH_KEYWORDS,
     "prompt($self, query, tools_json, max_enc_len)\n--\n\nThe encoder's ids for a request."},
    {"call_text", TARVIX_FASTCALL(tokenizer_call_text), METH_FASTCALL | METH_KEYWORDS,
     "call_text($self, ids, tools_json)\n--\n\nGenerated ids as the engine prints them."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot tokenizer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tokenizer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tokenizer_dealloc)},
    {Py_sq_length, reinterpret_cast<void*>(tokenizer_len)},
    {Py_tp_methods, tokenizer_methods},
    {Py_tp_doc, const_cast<char*>("Tokenizer(vocab_text)\n--\n\nThe engine's tokenizer over a "
                                  "vocabulary text.")},
    {0, nullptr},
};

PyType_Spec tokenizer_spec = {
    "tarvix._native.Tokenizer",
    static_cast<int>(sizeof(TokenizerObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    tokenizer_slots,
};

// ---------------------------------------------------------------------------
// Constraint.

tarvix::ConstrainedDecoder& decoder_of(PyObject* self) {
  return *reinterpret_cast<ConstraintObject*>(self)->decoder;
}

PyObject* constraint_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"tokenizer", "tools_json", nullptr};
  PyObject* tok_obj = nullptr;
  PyObject* tools_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Constraint", const_cast<char**>(kNames),
                                   &tok_obj, &tools_obj)) {
    return nullptr;
  }
  if (!PyObject_TypeCheck(tok_obj, g_tokenizer_type)) {
    return cannot_convert("tokenizer", tok_obj, "Tokenizer"), nullptr;
  }
  return guarded([&]() -> PyObject* {
    std::string tools_json;
    if (!to_text("tools_json", tools_obj, tools_json)) return nullptr;
    TextState& state = state_of(tok_obj);
    // The tool list as the unguided engine reads it: as written, not compacted.
    auto decoder = std::make_unique<tarvix::ConstrainedDecoder>(
        tarvix::ConstrainedDecoder::create(tarvix::parse_tools(tools_json), piece_index(state)));
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* obj = reinterpret_cast<ConstraintObject*>(self);
    obj->decoder = decoder.release();
    obj->vocab_size = state.tokenizer.vocab_size();
    return self;
  });
}

void constraint_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ConstraintObject*>(self)->decoder;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* constraint_advance_token(PyObject* self, PyObject* arg) {
  std::uint64_t id = 0;
  if (!to_u64("id", arg, id)) return nullptr;
  // Ids beyond the vocabulary have no piece and leave the constraint as it is.
  decoder_of(self).advance_token(id > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(id));
  Py_RETURN_NONE;
}

PyObject* constraint_allowed(PyObject* self, PyObject*) {
  const tarvix::ConstrainedDecoder& decoder = decoder_of(self);
  if (!decoder.capturing()) Py_RETURN_NONE;
  return guarded([&]() -> PyObject* {
    const std::vector<float> bias =
        decoder.bias(reinterpret_cast<ConstraintObject*>(self)->vocab_size);
    std::vector<std::uint32_t> ids;
    for (std::size_t id = 0; id < bias.size(); ++id) {
      if (bias[id] == 0.0f) ids.push_back(static_cast<std::uint32_t>(id));
    }
    if (ids.size() == bias.size()) Py_RETURN_NONE;
    return id_list(ids);
  });
}

PyMethodDef constraint_methods[] = {
    {"advance_token", constraint_advance_token, METH_O,
     "advance_token($self, id, /)\n--\n\nFollows the bytes of the id's piece."},
    {"allowed", constraint_allowed, METH_NOARGS,
     "allowed($self)\n--\n\nThe ids allowed next, ascending; None when every id is."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot constraint_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constraint_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(constraint_dealloc)},
    {Py_tp_methods, constraint_methods},
    {Py_tp_doc, const_cast<char*>("Constraint(tokenizer, tools_json)\n--\n\nThe unguided "
                                  "engine's tool-name and argument-key constraint, step by step.")},
    {0, nullptr},
};

PyType_Spec constraint_spec = {
    "tarvix._native.Constraint",
    static_cast<int>(sizeof(ConstraintObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    constraint_slots,
};

// ---------------------------------------------------------------------------
// Module functions.

PyObject* text_to_snake_case(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Params<1> params{"to_snake_case()", {"name"}};
  return guarded([&]() -> PyObject* {
    std::string name;
    if (!one_text(params, args, nargs, kwnames, name)) return nullptr;
    return str_from_utf8(tarvix::to_snake_case(name));
  });
}

PyObject* text_prompt_tool_text(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Params<1> params{"prompt_tool_text()", {"tools_json"}};
  return guarded([&]() -> PyObject* {
    std::string tools_json;
    if (!one_text(params, args, nargs, kwnames, tools_json)) return nullptr;
    return str_from_utf8(tarvix::prompt_tool_text(tools_json, tarvix::parse_tools(tools_json)));
  });
}

PyObject* text_replace_name_values(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static const Params<2> params{"replace_name_values()", {"text", "pairs"}};
  PyObject* a[2];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string text;
    tarvix::NamePairs pairs;
    if (!to_text("text", a[0], text)) return nullptr;
    if (!to_pair_list("pairs", a[1], pairs)) return nullptr;
    return str_from_utf8(tarvix::replace_name_values(text, pairs));
  });
}

PyObject* text_build_prompt(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Params<3> params{"build_prompt()", {"query_ids", "tool_ids", "max_enc_len"}};
  PyObject* a[3];
  if (!bind_arguments(params, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<std::uint32_t> query_ids, tool_ids;
    std::uint64_t max_enc_len = 0;
    if (!to_ids("query_ids", a[0], query_ids)) return nullptr;
    if (!to_ids("tool_ids", a[1], tool_ids)) return nullptr;
    if (!to_u64("max_enc_len", a[2], max_enc_len)) return nullptr;
    return id_list(tarvix::build_prompt(query_ids, tool_ids, max_enc_len));
  });
}

PyMethodDef text_functions[] = {
    {"to_snake_case", TARVIX_FASTCALL(text_to_snake_case), METH_FASTCALL | METH_KEYWORDS,
     "to_snake_case(name)\n--\n\nThe engine's snake case of a tool name."},
    {"prompt_tool_text", TARVIX_FASTCALL(text_prompt_tool_text), METH_FASTCALL | METH_KEYWORDS,
     "prompt_tool_text(tools_json)\n--\n\nThe tool text the encoder reads: names in snake case, "
     "white space outside strings removed."},
    {"replace_name_values", TARVIX_FASTCALL(text_replace_name_values),
     METH_FASTCALL | METH_KEYWORDS,
     "replace_name_values(text, pairs)\n--\n\nEvery \"name\" string value found among the pairs' "
     "first texts replaced by its second (the first pair wins)."},
    {"build_prompt", TARVIX_FASTCALL(text_build_prompt), METH_FASTCALL | METH_KEYWORDS,
     "build_prompt(query_ids, tool_ids, max_enc_len)\n--\n\nQuery ids, the separator 5 and tool "
     "ids, cut to max_enc_len as the engine cuts them."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool register_text(PyObject* module) {
  return add_type(module, "Tokenizer", &tokenizer_spec, &g_tokenizer_type) &&
         add_type(module, "Constraint", &constraint_spec, &g_constraint_type) &&
         PyModule_AddFunctions(module, text_functions) == 0;
}

}  // namespace tarvix_python
