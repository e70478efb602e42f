// Reads tool names and parameter names out of the caller's tool list with a
// lenient byte scanner. It looks only for ASCII quotes, braces, brackets,
// colons and commas, so on UTF-8 input every text it returns is UTF-8 too.
#include "infer/tools.h"

#include "infer/json_scan.h"
#include "infer/unicode.h"

namespace tarvix {
namespace {

constexpr std::size_t kNpos = std::string_view::npos;

// Position of the bracket closing the one at `open` (text[open] == open_ch),
// or npos when the text ends first. Strings are skipped with their escapes;
// only open_ch / close_ch are counted, the other bracket kind is not.
std::size_t match_close(std::string_view text, std::size_t open, char open_ch, char close_ch) {
  // The bracket at open is counted first, so depth is 1 there and a closing bracket met at depth 1
  // is the match. For "{a{b}c}" scanned from 0, the inner "}" drops depth from 2 to 1 and the
  // final "}" returns 6.
  std::size_t depth = 0;
  bool in_string = false;
  StringScan string;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    // Inside a string every byte goes to the StringScan, and brackets or quotes are not counted
    // until closes() reports the string ended.
    if (in_string) {
      if (string.closes(c)) in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == open_ch) {
      ++depth;
    } else if (c == close_ch) {
      if (depth < 2) return i;
      --depth;
    }
  }
  // An unclosed bracket gives npos. end_after turns that into the text end, so the lenient callers
  // still get a span running to the end.
  return kNpos;
}

// Position just past the matched bracket, or the end of the text.
std::size_t end_after(std::string_view text, std::size_t open, char open_ch, char close_ch) {
  const std::size_t close = match_close(text, open, open_ch, close_ch);
  return close == kNpos ? text.size() : close + 1;
}

// Builds the exact byte pattern the scanners search for: the quoted key and a colon with no space
// on either side, plus an opening quote when a string value is wanted. For "name" with the quote
// this is "name":" so a name written with space around the colon is not matched.
std::string quoted_key(std::string_view key, bool with_open_quote) {
  std::string pattern;
  pattern.reserve(key.size() + 4);
  pattern += '"';
  pattern += key;
  pattern += "\":";
  if (with_open_quote) pattern += '"';
  return pattern;
}

enum class KeyMode { AllKeys, ObjectValuedKeys };

// Keys of the object text obj (obj[0] == '{'), in order; empty keys skipped.
std::vector<std::string> scan_keys(std::string_view obj, KeyMode mode) {
  std::vector<std::string> keys;
  // Starts just past the opening brace. Bytes that cannot begin a key are stepped over one at a
  // time, so stray or malformed text never ends the scan early.
  std::size_t pos = 1;
  while (pos < obj.size()) {
    pos = skip_space_and_commas(obj, pos);
    if (pos >= obj.size() || obj[pos] == '}') break;
    if (obj[pos] != '"') {
      ++pos;
      continue;
    }
    const std::size_t key_begin = pos + 1;
    const std::size_t key_close = find_unescaped_quote(obj, key_begin);
    // An unterminated key runs to the end of the object text, and the colon check below then ends
    // the scan.
    const std::size_t key_end = key_close == kNpos ? obj.size() : key_close;
    const std::string_view key = obj.substr(key_begin, key_end - key_begin);
    // The colon is searched forward without checking what lies between, so any bytes after the
    // key's closing quote up to the next colon are passed over.
    const std::size_t colon = key_close == kNpos ? kNpos : obj.find(':', key_close + 1);
    if (colon == kNpos) {
      // A key with no colon after it still names a property; nothing follows.
      if (mode == KeyMode::AllKeys && !key.empty()) keys.emplace_back(key);
      break;
    }
    // The value is looked at only after ASCII spaces. skip_value then moves past the whole value,
    // so keys nested inside an object value are never reported as keys of this object.
    const std::size_t value = skip_ascii_space(obj, colon + 1);
    const bool object_value = value < obj.size() && obj[value] == '{';
    if (!key.empty() && (mode == KeyMode::AllKeys || object_value)) keys.emplace_back(key);
    pos = skip_value(obj, value);
  }
  return keys;
}

// The tool described by one object text, if it carries a compact name key
// with a closed string value.
std::optional<Tool> extract_tool(std::string_view obj) {
  static const std::string kNameKey = quoted_key("name", true);
  // The first occurrence anywhere in the object is used, even one inside a nested object that
  // comes before the top-level name.
  const std::size_t at = obj.find(kNameKey);
  if (at == kNpos) return std::nullopt;
  const std::size_t begin = at + kNameKey.size();
  const std::size_t close = find_unescaped_quote(obj, begin);
  if (close == kNpos) return std::nullopt;

  Tool tool;
  // The name is copied raw from between its quotes, so escape sequences stay as written and are
  // not decoded.
  tool.name = std::string(obj.substr(begin, close - begin));
  tool.snake_name = to_snake_case(tool.name);
  // Parameter names come from the properties object when there is one. Otherwise they are those
  // keys of parameters whose values are objects. A tool with no parameters object keeps both
  // parameters and params empty.
  if (const auto params = extract_object(obj, "parameters")) {
    tool.parameters = std::string(*params);
    if (const auto props = extract_object(*params, "properties")) {
      tool.params = scan_keys(*props, KeyMode::AllKeys);
    } else {
      tool.params = scan_keys(*params, KeyMode::ObjectValuedKeys);
    }
  }
  return tool;
}

// Recursive-descent reader behind parse_json; `pos` moves over the text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The value must fill the whole text apart from surrounding white space. Trailing bytes, such as
  // a second value, make the parse return nullopt.
  std::optional<JsonValue> read_document() {
    JsonValue v;
    skip_space();
    if (!read_value(v, 0)) return std::nullopt;
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return v;
  }

 private:
  // Only the four JSON white space bytes are skipped here, not the Unicode White_Space that
  // extract_object skips.
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool eat_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // depth counts open objects and arrays. The top value is read at 0 and each nested object or
  // array at one more, so 64 levels pass and a 65th opening bracket makes read_object or
  // read_array fail.
  bool read_value(JsonValue& v, std::size_t depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return read_object(v, depth + 1);
      case '[': return read_array(v, depth + 1);
      case '"': v.kind = JsonValue::Kind::String; return read_string(v.text);
      // Kind and flag are set before the word is checked. On a mismatch such as "tru" the call
      // returns false and the whole document is discarded.
      case 't': v.kind = JsonValue::Kind::Bool; v.boolean = true; return eat_word("true");
      case 'f': v.kind = JsonValue::Kind::Bool; return eat_word("false");
      case 'n': v.kind = JsonValue::Kind::Null; return eat_word("null");
      // Any other first byte is tried as a number. read_number rejects anything that does not
      // start with "-" or a digit, so stray letters fail here.
      default: v.kind = JsonValue::Kind::Number; return read_number(v.text);
    }
  }

  bool read_object(JsonValue& v, std::size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    v.kind = JsonValue::Kind::Object;
    ++pos_;
    skip_space();
    if (eat('}')) return true;
    while (true) {
      skip_space();
      std::string key;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !read_string(key)) return false;
      skip_space();
      if (!eat(':')) return false;
      skip_space();
      // The member is appended before its value is read, so the value is parsed in place. Any
      // failure discards the whole document, and duplicate keys are all kept in order.
      v.members.emplace_back(std::move(key), JsonValue{});
      if (!read_value(v.members.back().second, depth)) return false;
      skip_space();
      if (eat('}')) return true;
      // After a comma the loop requires another quoted key, so a trailing comma before "}" fails,
      // as does a missing comma.
      if (!eat(',')) return false;
    }
  }

  bool read_array(JsonValue& v, std::size_t depth) {
    if (depth > kMaxJsonDepth) return false;
    v.kind = JsonValue::Kind::Array;
    ++pos_;
    skip_space();
    if (eat(']')) return true;
    while (true) {
      skip_space();
      v.items.emplace_back();
      if (!read_value(v.items.back(), depth)) return false;
      skip_space();
      if (eat(']')) return true;
      // A trailing comma as in "[1,]" fails too, because "]" is then handed to read_value as a
      // number.
      if (!eat(',')) return false;
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool read_number(std::string& out) {
    const std::size_t begin = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    eat('-');
    // After a single 0 no more digits are read. In "01" the value ends before the 1, and the
    // caller then fails on the leftover digit.
    if (eat('0')) {
      // A leading zero stands alone.
    } else if (!digits()) {
      return false;
    }
    // A dot or an exponent marker must be followed by at least one digit: "1." and "1e" fail,
    // while "1e+5" is kept whole.
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    // The literal is kept exactly as written, so compact_text reproduces "1E+05" unchanged with no
    // conversion.
    out = std::string(text_.substr(begin, pos_ - begin));
    return true;
  }

  int hex4() {
    // pos_ is at most the size at each call, so the subtraction cannot wrap. Any byte that is not
    // hex also gives -1; "00e9" gives 0xE9.
    if (text_.size() - pos_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  bool read_string(std::string& out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON requires raw control bytes below 0x20 to be escaped, so they fail the parse.
      if (c < 0x20) return false;
      if (c != '\\') {
        // Unescaped characters are decoded only to validate them and are then copied as their
        // original bytes. A U+FFFD that replaces an invalid sequence is told apart from a literal
        // U+FFFD by comparing the bytes with that character's three-byte encoding.
        const Utf8Char ch = decode_utf8(text_, pos_);
        if (ch.cp == 0xFFFD && text_.substr(pos_, 3) != "\xEF\xBF\xBD") return false;
        out.append(text_.substr(pos_, ch.len));
        pos_ += ch.len;
        continue;
      }
      // A backslash as the last byte leaves the string unterminated.
      if (++pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int cp = hex4();
          if (cp < 0) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!eat_word("\\u")) return false;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    // The text ended before a closing quote.
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Writes the value back with no white space, in stored order, so duplicate members and number
// literals come out exactly as read.
void append_compact(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; return;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case JsonValue::Kind::Number: out += v.text; return;
    case JsonValue::Kind::String: {
      static const char kHex[] = "0123456789abcdef";
      out += '"';
      for (const char ch : v.text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += ch;
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\b') {
          out += "\\b";
        } else if (c == '\f') {
          out += "\\f";
        } else if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
      }
      out += '"';
      return;
    }
    case JsonValue::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        append_compact(out, v.items[i]);
      }
      out += ']';
      return;
    case JsonValue::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        // Each key is wrapped in a temporary String value so it gets the same escaping as string
        // values.
        JsonValue key;
        key.kind = JsonValue::Kind::String;
        key.text = v.members[i].first;
        append_compact(out, key);
        out += ':';
        append_compact(out, v.members[i].second);
      }
      out += '}';
      return;
  }
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
  // Searching from the back returns the last of duplicate keys: for {"a":1,"a":2}, find("a")
  // yields the 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text) { return JsonReader(text).read_document(); }

std::string compact_text(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::optional<std::string_view> extract_object(std::string_view text, std::string_view key) {
  // The pattern has no opening quote, so it matches any value kind. The first occurrence is taken
  // even when it sits inside a nested value or a string, and the result is nullopt unless "{"
  // follows.
  const std::string pattern = quoted_key(key, false);
  const std::size_t at = text.find(pattern);
  if (at == kNpos) return std::nullopt;
  const std::size_t pos = skip_white_space(text, at + pattern.size());
  if (pos >= text.size() || text[pos] != '{') return std::nullopt;
  return text.substr(pos, end_after(text, pos, '{', '}') - pos);
}

std::size_t skip_value(std::string_view text, std::size_t pos) {
  // Strings and bracketed values end just past their close, or at the text end when unclosed. Any
  // other value, such as a number or literal, runs up to the next comma, "]" or "}", trailing
  // white space included and its text unchecked.
  if (pos >= text.size()) return pos;
  switch (text[pos]) {
    case '"': {
      const std::size_t close = find_unescaped_quote(text, pos + 1);
      return close == kNpos ? text.size() : close + 1;
    }
    case '{':
      return end_after(text, pos, '{', '}');
    case '[':
      return end_after(text, pos, '[', ']');
    default: {
      const std::size_t stop = text.find_first_of(",]}", pos);
      return stop == kNpos ? text.size() : stop;
    }
  }
}

std::vector<Tool> parse_tools(std::string_view tools_json) {
  std::vector<Tool> tools;
  // The text may be an array of tool objects or a single object, and a text with neither bracket
  // nor brace yields no tools. For an array the scan starts inside it.
  std::size_t pos = tools_json.find_first_of("{[");
  if (pos == kNpos) return tools;
  if (tools_json[pos] == '[') ++pos;
  // Between objects only whitespace, commas, "]" and "{" mean anything;
  // every other byte (strings included) is stepped over one at a time.
  while (true) {
    pos = skip_space_and_commas(tools_json, pos);
    // A "]" met between objects ends the list, and any objects after it are ignored.
    if (pos >= tools_json.size() || tools_json[pos] == ']') break;
    if (tools_json[pos] != '{') {
      ++pos;
      continue;
    }
    // An unclosed object runs to the text end and is still handed to extract_tool. Objects without
    // a usable name key are dropped.
    const std::size_t end = end_after(tools_json, pos, '{', '}');
    if (auto tool = extract_tool(tools_json.substr(pos, end - pos))) tools.push_back(std::move(*tool));
    pos = end;
  }
  return tools;
}

// Separators are "_" and every character that is neither Alphabetic nor
// Numeric; a byte that is not valid UTF-8 decodes to U+FFFD and so counts as
// a separator too. Only ASCII A-Z are lowercased; other uppercase letters
// still open a word but are written unchanged.
std::string to_snake_case(std::string_view name) {
  struct Char {
    char32_t cp;
    std::string_view bytes;
  };
  // All characters are decoded first so that the acronym test can look one character ahead.
  std::vector<Char> chars;
  for (std::size_t pos = 0; pos < name.size();) {
    const Utf8Char c = decode_utf8(name, pos);
    chars.push_back({c.cp, name.substr(pos, c.len)});
    pos += c.len;
  }

  std::string out;
  out.reserve(name.size() + name.size() / 2);
  bool separator = false;  // the last character written is "_"
  bool upper = false;      // the previous character was uppercase
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t cp = chars[i].cp;
    if (cp == '_' || !(is_alphabetic(cp) || is_numeric(cp))) {
      // No "_" is written at the start or twice in a row, so "__a--b" becomes "a_b". Any "_" left
      // at the end is removed after the loop, so "name!" gives "name".
      if (!out.empty() && !separator) {
        out += '_';
        separator = true;
      }
      upper = false;
    } else if (is_uppercase(cp)) {
      // A "_" goes before an uppercase letter that follows a lowercase letter or an ASCII digit,
      // or that ends an acronym because the next character is lowercase. So "getHTTPResponse"
      // becomes "get_http_response" and "v2Name" becomes "v2_name".
      if (i > 0 && !separator) {
        const char32_t prev = chars[i - 1].cp;
        const bool after_lower_or_digit = is_lowercase(prev) || (prev >= '0' && prev <= '9');
        const bool acronym_end = upper && i + 1 < chars.size() && is_lowercase(chars[i + 1].cp);
        if (after_lower_or_digit || acronym_end) out += '_';
      }
      if (cp >= 'A' && cp <= 'Z') out += static_cast<char>(cp - 'A' + 'a');
      else out += chars[i].bytes;
      upper = true;
      separator = false;
    } else {
      out += chars[i].bytes;
      upper = false;
      separator = false;
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace tarvix
