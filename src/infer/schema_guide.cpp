// The schema guide: tool schemas compiled into a small grammar (literal tries
// for names, keys and enums; nodes for strings, numbers, arrays, objects and
// alternatives), a nondeterministic stack machine that follows the generated
// bytes, and the per-step mask. The mask walks a byte trie of all pieces
// jointly with the machine; when a token starts inside a free string (where
// nearly every piece fits) it uses the per-engine tables of pieces that stay
// inside a string and checks only the pieces that close it.
#include "infer/schema_guide.h"

#include "infer/piece_trie.h"
#include "infer/unicode.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace tarvix {

// ---------------------------------------------------------------------------
// Free string content, one byte at a time.

StringStep string_step(StringState state, std::uint8_t b) {
  using S = StringState;
  auto go = [](S next) { return StringStep{StringStep::Continue, next}; };
  const StringStep reject{StringStep::Reject, state};
  const bool cont = b >= 0x80 && b <= 0xBF;
  const bool hex = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
  switch (state) {
    case S::Plain:
      if (b == '"') return {StringStep::Close, S::Plain};
      if (b == '\\') return go(S::Escape);
      if (b < 0x20) return reject;  // raw control characters need escapes
      if (b < 0x80) return go(S::Plain);
      if (b >= 0xC2 && b <= 0xDF) return go(S::Cont1);
      if (b == 0xE0) return go(S::AfterE0);
      if (b == 0xED) return go(S::AfterED);
      if (b >= 0xE1 && b <= 0xEF) return go(S::Cont2);
      if (b == 0xF0) return go(S::AfterF0);
      if (b >= 0xF1 && b <= 0xF3) return go(S::Cont3);
      if (b == 0xF4) return go(S::AfterF4);
      return reject;  // a stray continuation byte, C0, C1 or F5..FF
    case S::Escape:
      if (b == 'u') return go(S::Hex4);
      if (b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' || b == 'n' || b == 'r' || b == 't') {
        return go(S::Plain);
      }
      return reject;
    case S::Hex4: return hex ? go(S::Hex3) : reject;
    case S::Hex3: return hex ? go(S::Hex2) : reject;
    case S::Hex2: return hex ? go(S::Hex1) : reject;
    case S::Hex1: return hex ? go(S::Plain) : reject;
    case S::Cont1: return cont ? go(S::Plain) : reject;
    case S::Cont2: return cont ? go(S::Cont1) : reject;
    case S::Cont3: return cont ? go(S::Cont2) : reject;
    // The first continuation byte excludes overlong forms and surrogates.
    case S::AfterE0: return b >= 0xA0 && b <= 0xBF ? go(S::Cont1) : reject;
    case S::AfterED: return b >= 0x80 && b <= 0x9F ? go(S::Cont1) : reject;
    case S::AfterF0: return b >= 0x90 && b <= 0xBF ? go(S::Cont2) : reject;
    case S::AfterF4: return b >= 0x80 && b <= 0x8F ? go(S::Cont2) : reject;
    case S::Count: break;
  }
  return reject;
}

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::size_t kMaxFrames = 32;     // nesting limit of a guided call
constexpr std::size_t kMaxProperties = 64;  // properties used per object (one bit each)
constexpr std::size_t kMaxRefDepth = 64;
constexpr std::size_t kMaxCopySource = 8192;  // bytes of request that strings are copied from

std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

// The byte a piece stands for when it is a byte token "<0xNN>", or -1.
int byte_token_value(const std::string& piece) {
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
  int v = 0;
  for (int i = 3; i < 5; ++i) {
    const char c = piece[static_cast<std::size_t>(i)];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Per-engine vocabulary tables

struct GuideVocab::Impl {
  PieceTrie<1> trie;  // the content pieces; list 0 of a node: the ids ending there

  // Per string state: pieces whose bytes all stay inside the string, and
  // the pieces that close it, grouped by the bytes after the closing quote.
  struct StringTable {
    std::vector<std::uint64_t> stays;  // bit set over ids
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> closers;
  };
  StringTable strings[kStringStates];
};

std::shared_ptr<const GuideVocab> GuideVocab::create(const std::vector<std::string>& pieces) {
  auto vocab = std::make_shared<GuideVocab>();
  vocab->bytes_.resize(pieces.size());
  for (std::size_t id = kControlIds; id < pieces.size(); ++id) {
    const int b = byte_token_value(pieces[id]);
    vocab->bytes_[id] = b >= 0 ? std::string(1, static_cast<char>(b)) : pieces[id];
  }
  vocab->has_lead_ = pieces.size() > kLeadingPieceId && !pieces[kLeadingPieceId].empty();

  auto impl = std::make_shared<Impl>();
  const std::size_t words = (pieces.size() + 63) / 64;
  PieceTrie<1>::Builder build;
  std::vector<std::map<std::string, std::vector<std::uint32_t>>> closers(kStringStates);
  for (auto& table : impl->strings) table.stays.assign(words, 0);

  for (std::size_t id = 0; id < pieces.size(); ++id) {
    const std::string& bytes = vocab->bytes_[id];
    if (bytes.empty()) continue;
    const auto id32 = static_cast<std::uint32_t>(id);
    build.add(build.insert(bytes), 0, id32);

    for (std::size_t s = 0; s < kStringStates; ++s) {
      auto state = static_cast<StringState>(s);
      std::size_t i = 0;
      bool closed = false;
      for (; i < bytes.size(); ++i) {
        const StringStep step = string_step(state, static_cast<std::uint8_t>(bytes[i]));
        if (step.result == StringStep::Reject) break;
        if (step.result == StringStep::Close) {
          closed = true;
          break;
        }
        state = step.next;
      }
      if (closed) {
        closers[s][bytes.substr(i + 1)].push_back(id32);
      } else if (i == bytes.size()) {
        impl->strings[s].stays[id / 64] |= bit(id % 64);
      }
    }
  }

  impl->trie = build.finish();
  for (std::size_t s = 0; s < kStringStates; ++s) {
    for (auto& [rest, ids] : closers[s]) impl->strings[s].closers.emplace_back(rest, std::move(ids));
  }
  vocab->impl_ = std::move(impl);
  return vocab;
}

const std::string& GuideVocab::bytes(std::uint32_t id) const {
  static const std::string kEmpty;
  return id < bytes_.size() ? bytes_[id] : kEmpty;
}

// ---------------------------------------------------------------------------
// The compiled grammar

namespace {

// A byte trie of literal texts. Each word has an index (a property, a tool or
// just 0 for literals); `below` holds the indices (< 64) reachable from a node.
struct LiteralTrie {
  struct Node {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> children;
    std::int32_t word = -1;
    std::uint64_t below = 0;
  };
  std::vector<Node> nodes = std::vector<Node>(1);

  std::uint32_t child(std::uint32_t node, std::uint8_t b) const {
    for (const auto& [byte, next] : nodes[node].children) {
      if (byte == b) return next;
    }
    return kNone;
  }
  void insert(std::string_view text, std::int32_t word) {
    std::uint32_t node = 0;
    const std::uint64_t mark = word >= 0 && word < 64 ? bit(static_cast<std::size_t>(word)) : 0;
    nodes[0].below |= mark;
    for (const char ch : text) {
      const auto b = static_cast<std::uint8_t>(ch);
      std::uint32_t next = child(node, b);
      if (next == kNone) {
        next = static_cast<std::uint32_t>(nodes.size());
        nodes[node].children.emplace_back(b, next);
        nodes.emplace_back();
      }
      node = next;
      nodes[node].below |= mark;
    }
    nodes[node].word = word;
  }
  bool empty() const { return nodes[0].children.empty() && nodes[0].word < 0; }
};

enum class Kind : std::uint8_t { Never, String, Integer, Number, Literal, Array, Object, FreeObject, AnyOf };

struct Node {
  Kind kind = Kind::Never;
  std::uint32_t trie = 0;   // Literal: the literal texts; Object: the key texts "\"key\":"
  std::uint32_t child = 0;  // Array: items; FreeObject: the values
  std::vector<std::uint32_t> props;  // Object: the value node of each property
  std::uint64_t required = 0;        // Object
  std::uint64_t usable = 0;          // Object: properties whose value can be written
  std::vector<std::uint32_t> options;  // AnyOf
  bool satisfiable = false;
  // Frames a shortest value needs below the one it starts in (kDeep: none).
  std::uint32_t extra = 0;
  // Object: usable properties whose values still fit when the object's frame
  // is at stack depth d (index d, 0..kMaxFrames).
  std::vector<std::uint64_t> usable_at;
};

constexpr std::uint32_t kDeep = 0xFFFF;

}  // namespace

struct SchemaGrammar {
  std::vector<Node> nodes;
  std::vector<LiteralTrie> tries;
  std::uint32_t head = 0;           // trie of {"name":"<snake name>","arguments":
  std::vector<std::uint32_t> args;  // the arguments node of each head word
  // Copied strings: the JSON-escaped request, ASCII letters lowered; empty
  // when string values are free.
  std::string source;
};

namespace {

// Builds the grammar nodes of one tool's parameter schema.
class SchemaCompiler {
 public:
  SchemaCompiler(SchemaGrammar& g, const JsonValue* root) : g_(g), root_(root) {}

  std::uint32_t any() {
    if (any_ != kNone) return any_;
    any_ = add(Kind::AnyOf);
    const std::uint32_t s = add(Kind::String), n = add(Kind::Number);
    const std::uint32_t words = literals({"true", "false", "null"});
    const std::uint32_t arr = add(Kind::Array);
    const std::uint32_t obj = add(Kind::FreeObject);
    g_.nodes[arr].child = any_;
    g_.nodes[obj].child = any_;
    g_.nodes[any_].options = {s, n, words, arr, obj};
    return any_;
  }

  std::uint32_t free_object() {
    const std::uint32_t node = add(Kind::FreeObject);
    g_.nodes[node].child = any();
    return node;
  }

  // The arguments object: known keys only, also without "properties"; a
  // parameters object without properties or schema keywords lists its
  // object-valued members as the properties (as the name constraint does).
  std::uint32_t arguments(const JsonValue& schema) {
    if (schema.kind != JsonValue::Kind::Object) return keyed_object(nullptr, nullptr);
    const bool keywords = schema.find("properties") || schema.find("type") || schema.find("$ref") ||
                          schema.find("anyOf") || schema.find("oneOf") || schema.find("allOf");
    if (!keywords) return keyed_object(&schema, nullptr, /*object_valued_only=*/true);
    return compile(schema, 0, /*arguments=*/true);
  }

 private:
  std::uint32_t add(Kind kind) {
    g_.nodes.emplace_back();
    g_.nodes.back().kind = kind;
    return static_cast<std::uint32_t>(g_.nodes.size() - 1);
  }

  std::uint32_t literals(const std::vector<std::string>& texts) {
    const std::uint32_t node = add(Kind::Literal);
    g_.nodes[node].trie = static_cast<std::uint32_t>(g_.tries.size());
    g_.tries.emplace_back();
    for (const std::string& t : texts) g_.tries.back().insert(t, 0);
    return node;
  }

  static bool fits_type(const JsonValue& v, std::string_view type) {
    using K = JsonValue::Kind;
    if (type == "string") return v.kind == K::String;
    if (type == "boolean") return v.kind == K::Bool;
    if (type == "null") return v.kind == K::Null;
    if (type == "number") return v.kind == K::Number;
    if (type == "integer") return v.kind == K::Number && v.text.find_first_of(".eE") == std::string::npos;
    if (type == "object") return v.kind == K::Object;
    if (type == "array") return v.kind == K::Array;
    return true;  // an unknown type name constrains nothing
  }

  // Literal node of enum / const values that fit the schema's "type".
  std::uint32_t enum_node(const std::vector<const JsonValue*>& values, const JsonValue& schema) {
    std::vector<std::string> types;
    if (const JsonValue* t = schema.find("type")) {
      if (t->kind == JsonValue::Kind::String) types.push_back(t->text);
      for (const JsonValue& item : t->items) {
        if (item.kind == JsonValue::Kind::String) types.push_back(item.text);
      }
    }
    std::vector<std::string> texts;
    for (const JsonValue* v : values) {
      bool fits = types.empty();
      for (const std::string& t : types) fits = fits || fits_type(*v, t);
      if (fits) texts.push_back(compact_text(*v));
    }
    return literals(texts);
  }

  const JsonValue* resolve(std::string_view ref) const {
    if (root_ == nullptr || ref.empty() || ref[0] != '#') return nullptr;
    const JsonValue* at = root_;
    std::size_t pos = 1;
    while (pos < ref.size()) {
      if (ref[pos] != '/') return nullptr;
      const std::size_t end = std::min(ref.find('/', pos + 1), ref.size());
      std::string token;
      for (std::size_t i = pos + 1; i < end; ++i) {
        if (ref[i] == '~' && i + 1 < end && (ref[i + 1] == '0' || ref[i + 1] == '1')) {
          token += ref[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          token += ref[i];
        }
      }
      if (at->kind == JsonValue::Kind::Object) {
        at = at->find(token);
      } else if (at->kind == JsonValue::Kind::Array) {
        std::size_t index = 0;
        if (token.empty() || token.size() > 9 || token.find_first_not_of("0123456789") != std::string::npos) {
          return nullptr;
        }
        index = std::stoul(token);
        at = index < at->items.size() ? &at->items[index] : nullptr;
      } else {
        return nullptr;
      }
      if (at == nullptr) return nullptr;
      pos = end;
    }
    return at;
  }

  std::uint32_t keyed_object(const JsonValue* props, const JsonValue* required, bool object_valued_only = false,
                             std::size_t depth = 0) {
    const std::uint32_t node = add(Kind::Object);
    const auto trie = static_cast<std::uint32_t>(g_.tries.size());
    g_.tries.emplace_back();
    g_.nodes[node].trie = trie;
    if (props == nullptr || props->kind != JsonValue::Kind::Object) return node;
    // Later duplicates of a key replace earlier ones, as JSON readers do.
    std::vector<std::pair<std::string, const JsonValue*>> unique;
    for (const auto& member : props->members) {
      const std::string& key = member.first;
      const JsonValue& value = member.second;
      if (object_valued_only && (value.kind != JsonValue::Kind::Object || key == "$defs" ||
                                 key == "definitions" || key.empty())) {
        continue;
      }
      auto it = std::find_if(unique.begin(), unique.end(), [&](const auto& p) { return p.first == key; });
      if (it != unique.end()) it->second = &value;
      else if (unique.size() < kMaxProperties) unique.emplace_back(key, &value);
    }
    for (std::size_t i = 0; i < unique.size(); ++i) {
      JsonValue key;
      key.kind = JsonValue::Kind::String;
      key.text = unique[i].first;
      const std::uint32_t value = compile(*unique[i].second, depth + 1, false);
      g_.nodes[node].props.push_back(value);
      g_.tries[trie].insert(compact_text(key) + ":", static_cast<std::int32_t>(i));
      if (required != nullptr) {
        for (const JsonValue& r : required->items) {
          if (r.kind == JsonValue::Kind::String && r.text == unique[i].first) g_.nodes[node].required |= bit(i);
        }
      }
    }
    return node;
  }

  std::uint32_t typed(const JsonValue& schema, std::string_view type, std::size_t depth, bool arguments) {
    if (type == "string") return add(Kind::String);
    if (type == "integer") return add(Kind::Integer);
    if (type == "number") return add(Kind::Number);
    if (type == "boolean") return literals({"true", "false"});
    if (type == "null") return literals({"null"});
    if (type == "array") {
      const JsonValue* items = schema.find("items");
      const std::uint32_t item = items != nullptr ? compile(*items, depth + 1, false) : any();
      const std::uint32_t node = add(Kind::Array);
      g_.nodes[node].child = item;
      return node;
    }
    if (type == "object") {
      const JsonValue* props = schema.find("properties");
      if (props != nullptr || arguments) return keyed_object(props, schema.find("required"), false, depth);
      // Without properties: free keys, values as additionalProperties says.
      const JsonValue* extra = schema.find("additionalProperties");
      if (extra != nullptr && extra->kind == JsonValue::Kind::Bool && !extra->boolean) return literals({"{}"});
      const std::uint32_t value =
          extra != nullptr && extra->kind == JsonValue::Kind::Object ? compile(*extra, depth + 1, false) : any();
      const std::uint32_t node = add(Kind::FreeObject);
      g_.nodes[node].child = value;
      return node;
    }
    return kNone;  // unknown type names
  }

  std::uint32_t compile(const JsonValue& schema, std::size_t depth, bool arguments) {
    if (schema.kind == JsonValue::Kind::Bool) return schema.boolean ? (arguments ? keyed_object(nullptr, nullptr) : any()) : add(Kind::Never);
    if (schema.kind != JsonValue::Kind::Object || depth > kMaxJsonDepth) {
      return arguments ? keyed_object(nullptr, nullptr) : any();
    }
    if (const JsonValue* ref = schema.find("$ref"); ref != nullptr && ref->kind == JsonValue::Kind::String) {
      const auto known = refs_.find(ref->text);
      if (known != refs_.end()) return known->second;
      const JsonValue* target = resolve(ref->text);
      if (target == nullptr || ref_depth_ >= kMaxRefDepth) return arguments ? keyed_object(nullptr, nullptr) : any();
      // Reserve the node first so that a schema referring to itself closes a cycle.
      const std::uint32_t node = add(Kind::AnyOf);
      refs_.emplace(ref->text, node);
      ++ref_depth_;
      const std::uint32_t body = compile(*target, depth + 1, arguments);
      --ref_depth_;
      g_.nodes[node].options = {body};
      return node;
    }
    for (const char* key : {"anyOf", "oneOf"}) {
      const JsonValue* alts = schema.find(key);
      if (alts == nullptr || alts->kind != JsonValue::Kind::Array) continue;
      const std::uint32_t node = add(Kind::AnyOf);
      std::vector<std::uint32_t> options;
      for (const JsonValue& alt : alts->items) options.push_back(compile(alt, depth + 1, arguments));
      g_.nodes[node].options = std::move(options);
      return node;
    }
    if (const JsonValue* all = schema.find("allOf");
        all != nullptr && all->kind == JsonValue::Kind::Array && all->items.size() == 1) {
      return compile(all->items[0], depth + 1, arguments);
    }
    if (const JsonValue* c = schema.find("const")) return enum_node({c}, schema);
    if (const JsonValue* e = schema.find("enum"); e != nullptr && e->kind == JsonValue::Kind::Array) {
      std::vector<const JsonValue*> values;
      for (const JsonValue& v : e->items) values.push_back(&v);
      return enum_node(values, schema);
    }
    std::vector<std::uint32_t> options;
    if (const JsonValue* type = schema.find("type")) {
      std::vector<std::string_view> names;
      if (type->kind == JsonValue::Kind::String) names.push_back(type->text);
      for (const JsonValue& t : type->items) {
        if (t.kind == JsonValue::Kind::String) names.push_back(t.text);
      }
      for (std::string_view name : names) {
        if (arguments && name != "object") continue;
        const std::uint32_t node = typed(schema, name, depth, arguments);
        if (node != kNone) options.push_back(node);
      }
    } else if (schema.find("properties") != nullptr || arguments) {
      options.push_back(typed(schema, "object", depth, arguments));
    } else if (schema.find("items") != nullptr) {
      options.push_back(typed(schema, "array", depth, arguments));
    }
    if (options.empty()) return arguments ? keyed_object(nullptr, nullptr) : any();
    if (options.size() == 1) return options[0];
    const std::uint32_t node = add(Kind::AnyOf);
    g_.nodes[node].options = std::move(options);
    return node;
  }

  SchemaGrammar& g_;
  const JsonValue* root_;
  std::map<std::string, std::uint32_t> refs_;
  std::size_t ref_depth_ = 0;
  std::uint32_t any_ = kNone;
};

// Least fixpoint of "some value fits": then drop the parts nothing fits
// (alternatives, optional properties) so the machine never enters a dead end.
void settle(SchemaGrammar& g) {
  bool changed = true;
  while (changed) {
    changed = false;
    for (Node& n : g.nodes) {
      bool sat = false;
      switch (n.kind) {
        case Kind::Never: sat = false; break;
        case Kind::String: case Kind::Integer: case Kind::Number: case Kind::Array: case Kind::FreeObject:
          sat = true;
          break;
        case Kind::Literal: sat = !g.tries[n.trie].empty(); break;
        case Kind::Object: {
          sat = true;
          for (std::size_t i = 0; i < n.props.size(); ++i) {
            if ((n.required & bit(i)) && !g.nodes[n.props[i]].satisfiable) sat = false;
          }
          break;
        }
        case Kind::AnyOf:
          for (const std::uint32_t o : n.options) sat = sat || g.nodes[o].satisfiable;
          break;
      }
      if (sat && !n.satisfiable) {
        n.satisfiable = true;
        changed = true;
      }
    }
  }
  for (Node& n : g.nodes) {
    if (n.kind == Kind::Object) {
      for (std::size_t i = 0; i < n.props.size(); ++i) {
        if (g.nodes[n.props[i]].satisfiable) n.usable |= bit(i);
      }
    } else if (n.kind == Kind::AnyOf) {
      std::vector<std::uint32_t> kept;
      for (const std::uint32_t o : n.options) {
        if (g.nodes[o].satisfiable) kept.push_back(o);
      }
      n.options = std::move(kept);
    }
  }
  // The nesting a shortest value needs, so that the machine never enters a
  // key, item or alternative it cannot finish within kMaxFrames.
  for (Node& n : g.nodes) n.extra = kDeep;
  changed = true;
  while (changed) {
    changed = false;
    for (Node& n : g.nodes) {
      std::uint32_t e = kDeep;
      if (!n.satisfiable) {
        e = kDeep;
      } else if (n.kind == Kind::Object) {
        e = 0;
        for (std::size_t i = 0; i < n.props.size(); ++i) {
          if (n.required & bit(i)) e = std::max(e, std::min(kDeep, 1 + g.nodes[n.props[i]].extra));
        }
      } else if (n.kind == Kind::AnyOf) {
        for (const std::uint32_t o : n.options) e = std::min(e, g.nodes[o].extra);
      } else {
        e = 0;
      }
      if (e < n.extra) {
        n.extra = e;
        changed = true;
      }
    }
  }
  for (Node& n : g.nodes) {
    if (n.kind != Kind::Object) continue;
    n.usable_at.assign(kMaxFrames + 1, 0);
    for (std::size_t d = 0; d <= kMaxFrames; ++d) {
      for (std::size_t i = 0; i < n.props.size(); ++i) {
        if ((n.usable & bit(i)) && d + 1 + g.nodes[n.props[i]].extra <= kMaxFrames) n.usable_at[d] |= bit(i);
      }
    }
  }
}

// Whether a value of `node` pushed onto a stack of `depth` frames fits.
bool fits_below(const SchemaGrammar& g, std::size_t depth, std::uint32_t node) {
  return depth + 1 + g.nodes[node].extra <= kMaxFrames;
}

// ---------------------------------------------------------------------------
// The machine

enum class FrameKind : std::uint8_t { Call, Value, Str, Num, Lit, Arr, Obj, FreeObj };

// Phases. Call: before the call (Lead, AfterLead after id 4), inside the head
// text, after the arguments, done. Containers: right after the opening
// bracket, after an item/value, after a comma, and Obj's key walk. Str: free
// text, or text copied from the source.
enum Phase : std::uint8_t {
  kLead = 0, kAfterLead, kHead, kAfterArgs, kDone,
  kAfterOpen = 0, kAfterItem, kAfterComma, kKey, kAfterKey,
  kFree = 0, kCopy,
};
// Number phases (JSON number grammar).
enum NumPhase : std::uint8_t { kStart, kMinus, kZero, kInt, kDot, kFrac, kExp, kExpSign, kExpDigits };

// Trivially constructible so that a Stack's unused frames cost nothing.
struct Frame {
  FrameKind kind;
  std::uint8_t phase;
  std::uint8_t sub;       // Str: StringState; Num: 1 for integers
  std::uint32_t node;     // Value/Arr/Obj/FreeObj: grammar node; Lit: trie
  std::uint32_t at;       // trie node of Lit, Obj keys, Call head; copied Str: first source offset
  std::uint64_t seen;     // Obj: properties written; copied Str: bytes copied
  bool operator==(const Frame& o) const {
    return kind == o.kind && phase == o.phase && sub == o.sub && node == o.node && at == o.at && seen == o.seen;
  }
};

struct Stack {
  std::uint8_t depth = 0;
  Frame frames[kMaxFrames];

  Stack() {}
  Stack(const Stack& o) : depth(o.depth) { std::copy(o.frames, o.frames + o.depth, frames); }
  Stack& operator=(const Stack& o) {
    depth = o.depth;
    std::copy(o.frames, o.frames + o.depth, frames);
    return *this;
  }
  bool operator==(const Stack& o) const {
    return depth == o.depth && std::equal(frames, frames + depth, o.frames);
  }
  Frame& top() { return frames[depth - 1]; }
  const Frame& top() const { return frames[depth - 1]; }
  bool push(const Frame& f) {
    if (depth >= kMaxFrames) return false;
    frames[depth++] = f;
    return true;
  }
};

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
std::uint8_t lower(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b; }
std::uint8_t upper(std::uint8_t b) { return b >= 'a' && b <= 'z' ? static_cast<std::uint8_t>(b - 32) : b; }

class Machine {
 public:
  explicit Machine(const SchemaGrammar& g) : g_(g) {}

  void feed(Stack s, std::uint8_t b, std::vector<Stack>& out) const {
    if (s.depth == 0) return;
    Frame& f = s.top();
    switch (f.kind) {
      case FrameKind::Call: return call(s, b, out);
      case FrameKind::Value: return value(s, b, out);
      case FrameKind::Str: {
        const StringStep step = string_step(static_cast<StringState>(f.sub), b);
        if (step.result == StringStep::Reject) return;
        if (step.result == StringStep::Close) {
          if (f.phase == kCopy && !copy_can_end(f)) return;
          --s.depth;
        } else {
          if (f.phase == kCopy && !copy_more(f, b)) return;
          f.sub = static_cast<std::uint8_t>(step.next);
        }
        return add(s, out);
      }
      case FrameKind::Num: return number(s, b, out);
      case FrameKind::Lit: {
        const LiteralTrie& trie = g_.tries[f.node];
        const bool terminal = trie.nodes[f.at].word >= 0;
        const std::uint32_t next = trie.child(f.at, b);
        if (terminal) {
          Stack popped = s;
          --popped.depth;
          feed(popped, b, out);
        }
        if (next != kNone) {
          f.at = next;
          add(s, out);
        }
        return;
      }
      case FrameKind::Arr: {
        if (f.phase == kAfterItem) {
          if (b == ',' && fits_below(g_, s.depth, f.node)) f.phase = kAfterComma;
          else if (b == ']') --s.depth;
          else return;
          return add(s, out);
        }
        if (f.phase == kAfterOpen && b == ']') {
          --s.depth;
          return add(s, out);
        }
        if (!fits_below(g_, s.depth, f.node)) return;
        f.phase = kAfterItem;
        if (!s.push(Frame{FrameKind::Value, 0, 0, f.node, 0, 0})) return;
        return feed(s, b, out);
      }
      case FrameKind::Obj: return object(s, b, out);
      case FrameKind::FreeObj: {
        switch (f.phase) {
          case kAfterOpen:
          case kAfterComma:
            if (b == '}' && f.phase == kAfterOpen) {
              --s.depth;
              return add(s, out);
            }
            if (b != '"' || !fits_below(g_, s.depth, g_.nodes[f.node].child)) return;
            f.phase = kAfterKey;
            if (!s.push(Frame{FrameKind::Str, 0, 0, 0, 0, 0})) return;
            return add(s, out);
          case kAfterKey: {
            if (b != ':') return;
            f.phase = kAfterItem;
            const std::uint32_t child = g_.nodes[f.node].child;
            if (!s.push(Frame{FrameKind::Value, 0, 0, child, 0, 0})) return;
            return add(s, out);
          }
          case kAfterItem:
            if (b == ',' && fits_below(g_, s.depth, g_.nodes[f.node].child)) f.phase = kAfterComma;
            else if (b == '}') --s.depth;
            else return;
            return add(s, out);
          default: return;
        }
      }
    }
  }

  // Bytes the stack may accept next, as 256 bits; a superset is fine (a
  // frame whose next bytes are many or depend on its parent says "all").
  // It lets the mask walk skip most piece-trie edges without feeding them.
  void candidates(const Stack& s, std::uint64_t bytes[4]) const {
    auto allow = [&](std::uint8_t b) { bytes[b >> 6] |= bit(b & 63); };
    auto all = [&] { bytes[0] = bytes[1] = bytes[2] = bytes[3] = ~std::uint64_t{0}; };
    auto trie_children = [&](const LiteralTrie& t, std::uint32_t node) {
      for (const auto& [b, next] : t.nodes[node].children) allow(b);
    };
    if (s.depth == 0) return;
    const Frame& f = s.top();
    switch (f.kind) {
      case FrameKind::Call:
        if (f.phase == kLead) {
          for (const char c : {' ', '\t', '\n', '\r', '{'}) allow(static_cast<std::uint8_t>(c));
        } else if (f.phase == kAfterLead) {
          allow('{');
        } else if (f.phase == kHead) {
          trie_children(g_.tries[g_.head], f.at);
        } else if (f.phase == kAfterArgs) {
          allow('}');
        }
        return;
      case FrameKind::Value: return value_candidates(f.node, bytes, 0);
      case FrameKind::Obj:
        if (f.phase == kKey) return trie_children(g_.tries[g_.nodes[f.node].trie], f.at);
        [[fallthrough]];
      case FrameKind::FreeObj:
        if (f.phase == kAfterOpen) { allow('}'); allow('"'); }
        else if (f.phase == kAfterComma) allow('"');
        else if (f.phase == kAfterItem) { allow(','); allow('}'); }
        else if (f.phase == kAfterKey) allow(':');
        return;
      case FrameKind::Arr:
        if (f.phase == kAfterItem) { allow(','); allow(']'); return; }
        return all();
      case FrameKind::Str:
        if (f.phase != kCopy) return all();
        if (f.sub == static_cast<std::uint8_t>(StringState::Plain) && copy_can_end(f)) allow('"');
        for (std::size_t p = f.at; p + f.seen < g_.source.size(); ++p) {
          if (copied_at(f, p)) {
            const auto next = static_cast<std::uint8_t>(g_.source[p + f.seen]);
            allow(next);
            allow(upper(next));
          }
        }
        return;
      default: return all();
    }
  }

  // Every state the set reaches on the bytes, duplicates removed.
  void feed_all(const std::vector<Stack>& in, std::uint8_t b, std::vector<Stack>& out) const {
    out.clear();
    for (const Stack& s : in) feed(s, b, out);
  }

 private:
  // Copies are whole words: they start and end where a word of the source
  // does (or at a byte that is not part of a word, other than a space).
  // Bytes of non-ASCII characters count as letters.
  static bool word_byte(std::uint8_t b) { return is_digit(b) || (b >= 'a' && b <= 'z') || b >= 0x80; }
  bool boundary(std::size_t p) const {
    const std::string& src = g_.source;
    return p == 0 || p == src.size() || !word_byte(static_cast<std::uint8_t>(src[p - 1])) ||
           !word_byte(static_cast<std::uint8_t>(src[p]));
  }

  // Whether the text copied so far also stands at source offset p, starting
  // at a boundary there and not with a space.
  bool copied_at(const Frame& f, std::size_t p) const {
    return p + f.seen <= g_.source.size() && p < g_.source.size() && g_.source[p] != ' ' && boundary(p) &&
           g_.source.compare(p, f.seen, g_.source, f.at, f.seen) == 0;
  }

  // A copy is never empty and never ends with a space.
  bool copy_can_end(const Frame& f) const {
    if (f.seen == 0 || g_.source[f.at + f.seen - 1] == ' ') return false;
    for (std::size_t p = f.at; p + f.seen <= g_.source.size(); ++p) {
      if (copied_at(f, p) && boundary(p + f.seen)) return true;
    }
    return false;
  }

  // Extends a copy by b: the first source offset where the longer text
  // stands (the state stays canonical, so equal copies compare equal).
  bool copy_more(Frame& f, std::uint8_t b) const {
    const std::uint8_t want = lower(b);
    for (std::size_t p = f.at; p + f.seen < g_.source.size(); ++p) {
      if (static_cast<std::uint8_t>(g_.source[p + f.seen]) == want && copied_at(f, p)) {
        f.at = static_cast<std::uint32_t>(p);
        ++f.seen;
        return true;
      }
    }
    return false;
  }

  static void add(const Stack& s, std::vector<Stack>& out) {
    for (const Stack& o : out) {
      if (o == s) return;
    }
    out.push_back(s);
  }

  void call(Stack& s, std::uint8_t b, std::vector<Stack>& out) const {
    Frame& f = s.top();
    const LiteralTrie& head = g_.tries[g_.head];
    switch (f.phase) {
      case kLead:
        if (b == ' ' || b == '\t' || b == '\n' || b == '\r') return add(s, out);
        [[fallthrough]];
      case kAfterLead:
        if (b != '{') return;
        f.phase = kHead;
        f.at = 0;
        [[fallthrough]];
      case kHead: {
        const std::uint32_t next = head.child(f.at, b);
        if (next == kNone) return;
        f.at = next;
        const std::int32_t word = head.nodes[next].word;
        if (word >= 0) {
          f.phase = kAfterArgs;
          if (!s.push(Frame{FrameKind::Value, 0, 0, g_.args[static_cast<std::size_t>(word)], 0, 0})) return;
        }
        return add(s, out);
      }
      case kAfterArgs:
        if (b != '}') return;
        f.phase = kDone;
        return add(s, out);
      default: return;
    }
  }

  void value(Stack& s, std::uint8_t b, std::vector<Stack>& out) const {
    Frame& f = s.top();
    const Node& n = g_.nodes[f.node];
    switch (n.kind) {
      case Kind::Never: return;
      case Kind::AnyOf:
        for (const std::uint32_t o : n.options) {
          Stack alt = s;
          alt.top().node = o;
          feed(alt, b, out);
        }
        return;
      case Kind::String:
        if (b != '"') return;
        f = Frame{FrameKind::Str, g_.source.empty() ? kFree : kCopy, static_cast<std::uint8_t>(StringState::Plain),
                  0, 0, 0};
        return add(s, out);
      case Kind::Integer:
      case Kind::Number:
        f = Frame{FrameKind::Num, kStart, static_cast<std::uint8_t>(n.kind == Kind::Integer), 0, 0, 0};
        return number(s, b, out);
      case Kind::Literal:
        f = Frame{FrameKind::Lit, 0, 0, n.trie, 0, 0};
        return feed(s, b, out);
      case Kind::Array:
        if (b != '[') return;
        f = Frame{FrameKind::Arr, kAfterOpen, 0, n.child, 0, 0};
        return add(s, out);
      case Kind::Object:
        if (b != '{' || s.depth + n.extra > kMaxFrames) return;
        f = Frame{FrameKind::Obj, kAfterOpen, 0, f.node, 0, 0};
        return add(s, out);
      case Kind::FreeObject:
        if (b != '{') return;
        f = Frame{FrameKind::FreeObj, kAfterOpen, 0, f.node, 0, 0};
        return add(s, out);
    }
  }

  void number(Stack& s, std::uint8_t b, std::vector<Stack>& out) const {
    Frame& f = s.top();
    const bool integer = f.sub != 0;
    std::uint8_t next = 0xFF;
    switch (f.phase) {
      case kStart:
        if (b == '-') next = kMinus;
        [[fallthrough]];
      case kMinus:
        if (b == '0') next = kZero;
        else if (b >= '1' && b <= '9') next = kInt;
        break;
      case kInt:
        if (is_digit(b)) next = kInt;
        [[fallthrough]];
      case kZero:
        if (!integer && b == '.') next = kDot;
        if (!integer && (b == 'e' || b == 'E')) next = kExp;
        break;
      case kDot:
        if (is_digit(b)) next = kFrac;
        break;
      case kFrac:
        if (is_digit(b)) next = kFrac;
        if (b == 'e' || b == 'E') next = kExp;
        break;
      case kExp:
        if (b == '+' || b == '-') next = kExpSign;
        [[fallthrough]];
      case kExpSign:
        if (is_digit(b)) next = kExpDigits;
        break;
      case kExpDigits:
        if (is_digit(b)) next = kExpDigits;
        break;
      default: break;
    }
    if (next != 0xFF) {
      f.phase = next;
      return add(s, out);
    }
    // A byte that cannot continue a complete number belongs to the parent.
    if (f.phase == kZero || f.phase == kInt || f.phase == kFrac || f.phase == kExpDigits) {
      --s.depth;
      feed(s, b, out);
    }
  }

  void object(Stack& s, std::uint8_t b, std::vector<Stack>& out) const {
    Frame& f = s.top();
    const Node& n = g_.nodes[f.node];
    const std::uint64_t usable = n.usable_at[s.depth];
    const bool more = (usable & ~f.seen) != 0;
    const bool can_close = (n.required & ~f.seen) == 0;
    const LiteralTrie& keys = g_.tries[n.trie];
    switch (f.phase) {
      case kAfterOpen:
      case kAfterComma:
        if (b == '}' && f.phase == kAfterOpen && can_close) {
          --s.depth;
          return add(s, out);
        }
        if (b != '"' || !more) return;
        f.phase = kKey;
        f.at = 0;
        [[fallthrough]];
      case kKey: {
        const std::uint32_t next = keys.child(f.at, b);
        if (next == kNone || (keys.nodes[next].below & usable & ~f.seen) == 0) return;
        f.at = next;
        const std::int32_t word = keys.nodes[next].word;
        if (word >= 0) {
          f.seen |= bit(static_cast<std::size_t>(word));
          f.phase = kAfterItem;
          if (!s.push(Frame{FrameKind::Value, 0, 0, n.props[static_cast<std::size_t>(word)], 0, 0})) return;
        }
        return add(s, out);
      }
      case kAfterItem:
        if (b == ',' && more) {
          f.phase = kAfterComma;
          return add(s, out);
        }
        if (b == '}' && can_close) {
          --s.depth;
          return add(s, out);
        }
        return;
      default: return;
    }
  }

  void value_candidates(std::uint32_t node, std::uint64_t bytes[4], std::size_t depth) const {
    auto allow = [&](std::uint8_t b) { bytes[b >> 6] |= bit(b & 63); };
    const Node& n = g_.nodes[node];
    switch (n.kind) {
      case Kind::Never: return;
      case Kind::String: return allow('"');
      case Kind::Integer:
      case Kind::Number:
        allow('-');
        for (std::uint8_t d = '0'; d <= '9'; ++d) allow(d);
        return;
      case Kind::Literal:
        for (const auto& [b, next] : g_.tries[n.trie].nodes[0].children) allow(b);
        return;
      case Kind::Array: return allow('[');
      case Kind::Object:
      case Kind::FreeObject: return allow('{');
      case Kind::AnyOf:
        // Alternatives may nest through references; deep chains say "all".
        if (depth > 8) {
          bytes[0] = bytes[1] = bytes[2] = bytes[3] = ~std::uint64_t{0};
          return;
        }
        for (const std::uint32_t o : n.options) value_candidates(o, bytes, depth + 1);
        return;
    }
  }

  const SchemaGrammar& g_;
};

bool is_done(const Stack& s) { return s.depth == 1 && s.frames[0].phase == kDone; }

}  // namespace

struct GuideState {
  std::vector<Stack> stacks;
  // Scratch for the mask walk, one set per piece-trie depth.
  mutable std::vector<std::vector<Stack>> levels;
  mutable std::vector<Stack> scratch, scratch2;
};

// ---------------------------------------------------------------------------
// SchemaGuide

SchemaGuide::~SchemaGuide() = default;
SchemaGuide::SchemaGuide(SchemaGuide&&) noexcept = default;
SchemaGuide& SchemaGuide::operator=(SchemaGuide&&) noexcept = default;

SchemaGuide SchemaGuide::create(const std::vector<Tool>& tools, std::shared_ptr<const GuideVocab> vocab,
                                std::string_view copy_source) {
  auto g = std::make_shared<SchemaGrammar>();
  // Without the spaces at its ends every copy can be finished: a space is
  // followed by a non-space, whose word ends at a boundary. Longer requests
  // keep their strings free (the copy search is linear in the source), as do
  // requests that are not UTF-8 (their bytes could not be written).
  while (!copy_source.empty() && copy_source.front() == ' ') copy_source.remove_prefix(1);
  while (!copy_source.empty() && copy_source.back() == ' ') copy_source.remove_suffix(1);
  if (!copy_source.empty() && copy_source.size() <= kMaxCopySource && is_valid_utf8(copy_source)) {
    JsonValue text;
    text.kind = JsonValue::Kind::String;
    text.text = std::string(copy_source);
    const std::string quoted = compact_text(text);
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) g->source += static_cast<char>(lower(static_cast<std::uint8_t>(quoted[i])));
  }
  g->head = 0;
  g->tries.emplace_back();  // the head trie
  // A later tool with the same snake name replaces the earlier one.
  std::vector<std::pair<std::string, std::uint32_t>> heads;
  for (const Tool& tool : tools) {
    // No parameters object: the arguments are the empty object.
    std::optional<JsonValue> params = JsonValue{};
    if (tool.parameters.empty()) params->kind = JsonValue::Kind::Object;
    else params = parse_json(tool.parameters);
    SchemaCompiler compiler(*g, params ? &*params : nullptr);
    // Parameters that are not JSON leave the arguments free: any object.
    const std::uint32_t node = params ? compiler.arguments(*params) : compiler.free_object();
    auto it = std::find_if(heads.begin(), heads.end(), [&](const auto& h) { return h.first == tool.snake_name; });
    if (it != heads.end()) it->second = node;
    else heads.emplace_back(tool.snake_name, node);
  }
  settle(*g);
  for (const auto& [snake, node] : heads) {
    // The arguments' value starts in the frame above the call's.
    if (!g->nodes[node].satisfiable || !fits_below(*g, 1, node)) continue;
    JsonValue name;
    name.kind = JsonValue::Kind::String;
    name.text = snake;
    g->tries[g->head].insert("{\"name\":" + compact_text(name) + ",\"arguments\":",
                             static_cast<std::int32_t>(g->args.size()));
    g->args.push_back(node);
  }

  SchemaGuide guide;
  guide.grammar_ = std::move(g);
  guide.vocab_ = vocab ? std::move(vocab) : GuideVocab::create({});
  guide.state_ = std::make_unique<GuideState>();
  if (!guide.grammar_->args.empty()) {
    Stack start;
    start.push(Frame{FrameKind::Call, kLead, 0, 0, 0, 0});
    guide.state_->stacks.push_back(start);
  }
  return guide;
}

bool SchemaGuide::complete() const {
  for (const Stack& s : state_->stacks) {
    if (is_done(s)) return true;
  }
  return false;
}

bool SchemaGuide::dead() const { return state_->stacks.empty(); }

namespace {

bool lead_allowed(const std::vector<Stack>& stacks) {
  for (const Stack& s : stacks) {
    if (s.depth == 1 && s.frames[0].phase == kLead) return true;
  }
  return false;
}

}  // namespace

// Feeds the bytes to the state set into `cur` (via `next`); false once no
// state is left. Both buffers belong to the guide and are reused.
static bool feed_bytes(const Machine& m, const std::string& bytes, std::vector<Stack>& cur,
                       std::vector<Stack>& next) {
  for (const char ch : bytes) {
    m.feed_all(cur, static_cast<std::uint8_t>(ch), next);
    if (next.empty()) return false;
    cur.swap(next);
  }
  return true;
}

bool SchemaGuide::allows(std::uint32_t id) const {
  const auto& stacks = state_->stacks;
  if (id == kStartStopId) return complete();
  if (id == kLeadingPieceId && vocab_->has_lead()) return lead_allowed(stacks);
  const std::string& bytes = vocab_->bytes(id);
  if (bytes.empty() || stacks.empty()) return false;
  state_->scratch = stacks;
  return feed_bytes(Machine(*grammar_), bytes, state_->scratch, state_->scratch2);
}

bool SchemaGuide::advance(std::uint32_t id) {
  auto& stacks = state_->stacks;
  if (id == kStartStopId) return complete();
  if (id == kLeadingPieceId && vocab_->has_lead()) {
    if (!lead_allowed(stacks)) return false;
    std::vector<Stack> next;
    for (Stack s : stacks) {
      if (s.depth == 1 && s.frames[0].phase == kLead) {
        s.frames[0].phase = kAfterLead;
        next.push_back(s);
      }
    }
    stacks.swap(next);
    return true;
  }
  const std::string& bytes = vocab_->bytes(id);
  if (bytes.empty() || stacks.empty()) return false;
  state_->scratch = stacks;
  if (!feed_bytes(Machine(*grammar_), bytes, state_->scratch, state_->scratch2)) return false;
  stacks.swap(state_->scratch);
  return true;
}

void SchemaGuide::allowed(std::vector<std::uint64_t>& words) const {
  const GuideVocab& vocab = *vocab_;
  const GuideVocab::Impl& ix = vocab.impl();
  const std::size_t n_words = (std::max<std::size_t>(vocab.size(), kStartStopId + 1) + 63) / 64;
  words.assign(n_words, 0);
  auto set = [&](std::uint32_t id) { words[id / 64] |= bit(id % 64); };
  const auto& stacks = state_->stacks;
  if (complete()) {
    set(kStartStopId);  // the call is closed: only the stop id remains
    return;
  }
  if (vocab.has_lead() && lead_allowed(stacks)) set(kLeadingPieceId);

  Machine m(*grammar_);
  auto& levels = state_->levels;
  if (levels.size() < 2) levels.resize(2);
  auto& scratch = state_->scratch;
  // Depth-first over the piece trie, carrying the set of states reached.
  struct Walk {
    const Machine& m;
    const PieceTrie<1>& ix;
    std::vector<std::vector<Stack>>& levels;
    std::vector<std::uint64_t>& words;
    void run(std::uint32_t node, std::size_t level) {
      const PieceTrie<1>::Node& pn = ix.nodes[node];
      if (node != 0) {
        for (std::uint32_t k = pn.list[0]; k < pn.list[1]; ++k) {
          const std::uint32_t id = ix.ids[k];
          words[id / 64] |= bit(id % 64);
        }
      }
      if (levels.size() <= level + 1) levels.resize(level + 2);
      std::uint64_t cand[4] = {0, 0, 0, 0};
      for (const Stack& s : levels[level]) m.candidates(s, cand);
      for (std::uint32_t k = pn.child_begin; k < pn.child_end; ++k) {
        const std::uint8_t b = ix.child_bytes[k];
        if (!((cand[b >> 6] >> (b & 63)) & 1)) continue;
        m.feed_all(levels[level], b, levels[level + 1]);
        if (!levels[level + 1].empty()) run(ix.child_nodes[k], level + 1);
      }
    }
  };
  Walk walk{m, ix.trie, levels, words};

  for (const Stack& s : stacks) {
    if (is_done(s)) continue;
    if (s.top().kind == FrameKind::Str && s.top().phase == kFree) {
      // A token starting inside a free string: the table of pieces that stay
      // inside, then each group of closing pieces checked by what follows
      // its closing quote.
      const auto& table = ix.strings[s.top().sub];
      for (std::size_t w = 0; w < table.stays.size() && w < words.size(); ++w) words[w] |= table.stays[w];
      Stack closed = s;
      --closed.depth;
      for (const auto& [rest, ids] : table.closers) {
        bool fits = true;
        if (!rest.empty()) {
          levels[0].assign(1, closed);
          fits = feed_bytes(m, rest, levels[0], scratch);
        }
        if (fits) {
          for (const std::uint32_t id : ids) set(id);
        }
      }
      continue;
    }
    levels[0].assign(1, s);
    walk.run(0, 0);
  }
}

}  // namespace tarvix
