// Tests for the safetensors reader: every frame and header failure with its
// message, the lenient header scanner, metadata rules, read-time range checks
// and the element decodings of all five dtypes.
#include "infer/safetensors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {
namespace {

// Writes the 8-byte little-endian header length, then the raw text. The length may disagree with
// the text, which lets tests probe the truncation checks.
std::vector<std::uint8_t> frame_with_length(std::uint64_t n, const std::string& rest) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// A buffer holding header text and then the data area.
std::vector<std::uint8_t> frame(const std::string& header, const std::string& data = "") {
  // The normal frame: the length covers exactly the header, and data follows as the data area.
  return frame_with_length(header.size(), header + data);
}

std::string tensor(const std::string& name, const std::string& dtype, const std::string& shape,
                   const std::string& offsets) {
  // shape and offsets are pasted in as written, so tests can supply malformed lists.
  return "\"" + name + "\": {\"dtype\": \"" + dtype + "\", \"shape\": " + shape +
         ", \"data_offsets\": " + offsets + "}";
}

SafeTensors parse_ok(const std::string& header, const std::string& data = "") {
  Result<SafeTensors> r = SafeTensors::parse(frame(header, data));
  // On failure, records the parse message next to the header text.
  EXPECT_TRUE(r.ok()) << header << " -> " << (r.ok() ? "" : r.error().message);
  // Returns an empty reader on failure so that the calling test can go on and report further
  // expectations.
  return r.ok() ? r.take() : SafeTensors{};
}

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Float decode of a one-tensor file: "t" with the given dtype, shape and bytes.
std::optional<std::vector<float>> decode(const std::string& dtype, const std::string& shape,
                                         const std::string& bytes) {
  // One tensor spanning the whole data area, starting at byte 0.
  const std::string offsets = "[0, " + std::to_string(bytes.size()) + "]";
  const SafeTensors st = parse_ok("{" + tensor("t", dtype, shape, offsets) + "}", bytes);
  // tensor_f32 yields an error for bad ranges. Inside a success it yields an optional, which is
  // empty for an absent name or an I4 shape mismatch, as the later tests show.
  const auto r = st.tensor_f32("t");
  EXPECT_TRUE(r.ok());
  return r.ok() ? r.value() : std::nullopt;
}

struct FailCase {
  const char* name;
  std::vector<std::uint8_t> buffer;
  const char* want;
};

TEST(SafeTensorsParse, MalformedBuffersFailWithTheirMessage) {
  const std::string good_rest = R"("shape": [1], "data_offsets": [0, 4]}})";
  // Each buffer must fail. Several shape faults (empty, negative, trailing comma, bare plus, 2^64,
  // fraction, not a list) all report "missing shape". Header lengths near 2^64 must not wrap 8 + n
  // into a small in-range value. Dtype names are matched case-sensitively, and an escaped key
  // appears in the message exactly as written, backslash included.
  const std::vector<FailCase> cases = {
      {"empty buffer", {}, "buffer too short"},
      {"7 bytes", std::vector<std::uint8_t>(7, 0), "buffer too short"},
      {"8 bytes, n = 0", frame(""), "expected JSON object"},
      {"n one past the buffer", frame_with_length(3, "{}"), "truncated header"},
      {"n = 2^63", frame_with_length(std::uint64_t{1} << 63, "{}"), "truncated header"},
      {"n = 2^64 - 1", frame_with_length(~std::uint64_t{0}, "{}"), "truncated header"},
      {"n = 2^64 - 8 (8 + n wraps to 0)", frame_with_length(~std::uint64_t{0} - 7, "{}"),
       "truncated header"},
      {"invalid UTF-8", frame("{\"a\xff\": 1}"), "invalid UTF-8 header"},
      {"truncated UTF-8 sequence", frame("{}\xe2\x80"), "invalid UTF-8 header"},
      {"white space only", frame(" \t\xe3\x80\x80\n"), "expected JSON object"},
      {"a list", frame("[]"), "expected JSON object"},
      {"lone brace", frame("{"), "expected JSON object"},
      {"unclosed object", frame("{\"a\": 1"), "expected JSON object"},
      {"no dtype", frame(R"({"w": {)" + good_rest), "missing dtype for w"},
      {"dtype not quoted", frame(R"({"w": {"dtype": F32, )" + good_rest), "missing dtype for w"},
      {"dtype without colon", frame(R"({"w": {"dtype" "F32"}})"), "missing dtype for w"},
      {"dtype unterminated", frame(R"({"w": {"dtype": "F32})"), "missing dtype for w"},
      {"bare tensor value", frame(R"({"w": 1})"), "missing dtype for w"},
      {"escaped name kept as written", frame(R"({"a\"b": {}})"), "missing dtype for a\\\"b"},
      {"no shape", frame(R"({"w": {"dtype": "F32", "data_offsets": [0, 4]}})"),
       "missing shape for w"},
      {"shape []", frame("{" + tensor("w", "F32", "[]", "[0, 4]") + "}"), "missing shape for w"},
      {"shape [2, -3]", frame("{" + tensor("w", "F32", "[2, -3]", "[0, 4]") + "}"),
       "missing shape for w"},
      {"shape trailing comma", frame("{" + tensor("w", "F32", "[2,]", "[0, 4]") + "}"),
       "missing shape for w"},
      {"shape bare plus", frame("{" + tensor("w", "F32", "[+]", "[0, 4]") + "}"),
       "missing shape for w"},
      {"shape 2^64", frame("{" + tensor("w", "F32", "[18446744073709551616]", "[0, 4]") + "}"),
       "missing shape for w"},
      {"shape 1.5", frame("{" + tensor("w", "F32", "[1.5]", "[0, 4]") + "}"),
       "missing shape for w"},
      {"shape not a list", frame(R"({"w": {"dtype": "F32", "shape": 4, "data_offsets": 0}})"),
       "missing shape for w"},
      {"no data_offsets", frame(R"({"w": {"dtype": "F32", "shape": [1]}})"),
       "missing data_offsets for w"},
      {"data_offsets [0, x]", frame("{" + tensor("w", "F32", "[1]", "[0, x]") + "}"),
       "missing data_offsets for w"},
      {"data_offsets 3 elements", frame("{" + tensor("w", "F32", "[1]", "[0, 4, 8]") + "}"),
       "data_offsets must have 2 elements"},
      {"data_offsets 1 element", frame("{" + tensor("w", "F32", "[1]", "[4]") + "}"),
       "data_offsets must have 2 elements"},
      {"lowercase dtype", frame("{" + tensor("w", "f32", "[1]", "[0, 4]") + "}"),
       "unknown dtype f32"},
      {"unknown dtype", frame("{" + tensor("w", "U8", "[1]", "[0, 1]") + "}"), "unknown dtype U8"},
      // Checks run dtype presence, shape, offsets, then the dtype table.
      {"bad shape beats unknown dtype", frame("{" + tensor("w", "XX", "[]", "[0, 4]") + "}"),
       "missing shape for w"},
      // A good tensor first does not survive a bad one later.
      {"second tensor bad",
       frame("{" + tensor("a", "F32", "[1]", "[0, 4]") + ", " +
             tensor("b", "F32", "[1]", "[0]") + "}"),
       "data_offsets must have 2 elements"},
  };
  // Every failure is checked for both its kind and its exact message text.
  for (const FailCase& c : cases) {
    Result<SafeTensors> r = SafeTensors::parse(c.buffer);
    ASSERT_FALSE(r.ok()) << c.name;
    // All of these header faults share the InvalidData kind.
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(SafeTensorsParse, EmptyObjectWithAnyWhiteSpace) {
  // U+3000 and U+00A0 are Unicode White_Space too.
  for (const std::string header : {"{}", "  {}\n", "{ \t }", "\xe3\x80\x80{\xc2\xa0}\xe3\x80\x80"}) {
    // Everything after the header, here "xyz", becomes the data area, even when no tensor refers
    // to it.
    const SafeTensors st = parse_ok(header, "xyz");
    EXPECT_TRUE(st.tensors.empty()) << header;
    EXPECT_TRUE(st.metadata.empty()) << header;
    // The data area keeps its bytes whether or not any tensor refers to them.
    EXPECT_EQ(std::string(st.data.begin(), st.data.end()), "xyz") << header;
  }
}

TEST(SafeTensorsParse, TensorFields) {
  // Leading plus signs and spaces inside the lists are accepted. Offsets 4..7 are kept as given
  // and are not yet checked against the data.
  const SafeTensors st = parse_ok("{" + tensor("enc.0.wq", "I4", "[+2, 3]", "[ 4 ,+7 ]") + "}",
                                  "0123456789");
  ASSERT_EQ(st.tensors.count("enc.0.wq"), 1u);
  const TensorEntry& e = st.tensors.at("enc.0.wq");
  EXPECT_EQ(e.dtype, DType::I4);
  EXPECT_EQ(e.shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(e.data_offsets[0], 4u);
  EXPECT_EQ(e.data_offsets[1], 7u);
  // data holds the whole area after the header, not just the span of the tensor.
  EXPECT_EQ(st.data.size(), 10u);
}

TEST(SafeTensorsParse, FieldOrderDoesNotMatter) {
  const SafeTensors usual = parse_ok("{" + tensor("w", "BF16", "[2, 2]", "[0, 8]") + "}");
  const SafeTensors reordered = parse_ok(
      R"({"w": {"data_offsets": [0, 8], "shape": [2, 2], "extra": {"k": [1]}, "dtype": "BF16"}})");
  ASSERT_EQ(reordered.tensors.count("w"), 1u);
  const TensorEntry& a = usual.tensors.at("w");
  const TensorEntry& b = reordered.tensors.at("w");
  EXPECT_EQ(a.dtype, b.dtype);
  EXPECT_EQ(a.shape, b.shape);
  EXPECT_EQ(a.data_offsets[0], b.data_offsets[0]);
  EXPECT_EQ(a.data_offsets[1], b.data_offsets[1]);
}

TEST(SafeTensorsParse, LargestOffsetsParse) {
  const SafeTensors st =
      parse_ok("{" + tensor("w", "I8", "[1]", "[0, 18446744073709551615]") + "}");
  EXPECT_EQ(st.tensors.at("w").data_offsets[1], ~std::uint64_t{0});
}

TEST(SafeTensorsParse, MetadataValues) {
  // The bare number keeps the space before the closing brace.
  const SafeTensors st = parse_ok(
      R"({"__metadata__": {"d_model": "256", "n_layers": 256 , "vocab":256 }, )" +
      tensor("w", "F32", "[1]", "[0, 4]") + "}");
  // metadata_value returns a pointer into the map, or nullptr for an absent key. Quoted values
  // lose their quotes.
  ASSERT_NE(st.metadata_value("d_model"), nullptr);
  EXPECT_EQ(*st.metadata_value("d_model"), "256");
  // A bare value runs up to the next comma or brace, so the space before the comma stays too.
  EXPECT_EQ(*st.metadata_value("n_layers"), "256 ");
  EXPECT_EQ(*st.metadata_value("vocab"), "256 ");
  EXPECT_EQ(st.metadata_value("missing"), nullptr);
  EXPECT_EQ(st.tensors.size(), 1u);
  EXPECT_EQ(st.tensors.count("__metadata__"), 0u);
}

TEST(SafeTensorsParse, MetadataReplacedByLaterEntry) {
  const SafeTensors twice = parse_ok(
      R"({"__metadata__": {"a": "1", "b": "2"}, "__metadata__": {"b": "3", "b": "4"}})");
  // A second __metadata__ object replaces the first entirely; the keys are not merged. Inside one
  // object, a repeated key keeps its last value.
  EXPECT_EQ(twice.metadata.size(), 1u);
  EXPECT_EQ(twice.metadata_value("a"), nullptr);
  EXPECT_EQ(*twice.metadata_value("b"), "4");

  // A later value that is not an object still replaces: empty metadata.
  const SafeTensors cleared = parse_ok(R"({"__metadata__": {"a": "1"}, "__metadata__": "x"})");
  // The non-object value "x" still replaces the earlier map, leaving no keys.
  EXPECT_TRUE(cleared.metadata.empty());
}

TEST(SafeTensorsParse, DuplicateTensorLaterWins) {
  // The second "w" replaces the first, including its dtype and offsets.
  const SafeTensors st = parse_ok("{" + tensor("w", "F32", "[1]", "[0, 4]") + ", " +
                                  tensor("w", "I8", "[3]", "[4, 7]") + "}");
  ASSERT_EQ(st.tensors.size(), 1u);
  EXPECT_EQ(st.tensors.at("w").dtype, DType::I8);
  EXPECT_EQ(st.tensors.at("w").data_offsets[0], 4u);
}

TEST(SafeTensorsParse, HeaderAndMetadataOrderAreKeptForRewriters) {
  // Tensors by the place of their last entry; metadata keys by their first.
  const SafeTensors st = parse_ok(
      R"({"__metadata__": {"z": "1", "a": "2", "z": "3"}, )" + tensor("w", "F32", "[1]", "[0, 4]") +
      ", " + tensor("b", "F32", "[1]", "[0, 4]") + ", " + tensor("w", "F32", "[1]", "[0, 4]") +
      ", " + tensor("c", "F32", "[1]", "[0, 4]") + "}");
  std::vector<std::pair<std::uint64_t, std::string>> order;
  // header_index records where a tensor's last entry sits. That is why "w" lands after "b" even
  // though it appears first.
  for (const auto& [name, entry] : st.tensors) order.emplace_back(entry.header_index, name);
  std::sort(order.begin(), order.end());
  std::vector<std::string> names;
  for (const auto& [index, name] : order) names.push_back(name);
  // Sorting by header_index gives the header order that a rewriter would reproduce.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "w", "c"}));
  // Metadata keys keep the order of their first appearance, while the value comes from the last.
  EXPECT_EQ(st.metadata_order, (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(*st.metadata_value("z"), "3");
}

TEST(SafeTensorsParse, ScannerStopsQuietly) {
  const std::string a = tensor("a", "F32", "[1]", "[0, 4]");
  const std::string b = tensor("b", "F32", "[1]", "[4, 8]");
  struct Case {
    const char* name;
    std::string header;
    std::vector<std::string> want;
  } cases[] = {
      {"bare word where a key should be", "{" + a + ", oops " + b + "}", {"a"}},
      {"key never closed", "{" + a + ", \"b: 1}", {"a"}},
      {"key without colon", "{" + a + ", \"b\" }", {"a"}},
      {"nothing after the colon", "{" + a + ", \"b\":   }", {"a"}},
      {"brace after a bare value", "{\"__metadata__\": 1 } " + b + "}", {}},
      {"escaped quote inside a key", "{\"x\\\"y\": {\"dtype\": \"F32\", \"shape\": [1], "
                                     "\"data_offsets\": [0, 4]}, " + b + "}", {"b", "x\\\"y"}},
  };
  for (const Case& c : cases) {
    // When the scanner meets text it cannot read, it stops with success and keeps the tensors
    // already read. In the bare-value case, the "}" after 1 closes the top-level object, so "b" is
    // never reached.
    const SafeTensors st = parse_ok(c.header);
    std::vector<std::string> names;
    for (const auto& kv : st.tensors) names.push_back(kv.first);
    // names comes out sorted, so "b" precedes the escaped key. That key stays as written,
    // backslash and all.
    EXPECT_EQ(names, c.want) << c.name;
  }
}

TEST(SafeTensorsRead, BadRangesAreErrorsOnlyWhenRead) {
  // The data area holds 6 bytes.
  const SafeTensors st = parse_ok("{" + tensor("short", "F32", "[2]", "[0, 8]") + ", " +
                                      tensor("reversed", "F32", "[1]", "[4, 0]") + ", " +
                                      tensor("huge", "I8", "[1]", "[1, 18446744073709551615]") +
                                      ", " + tensor("ok", "I8", "[2]", "[4, 6]") + "}",
                                  "abcdef");
  // "short" ends at 8 in a 6-byte area, "reversed" starts after its end, and "huge" ends near
  // 2^64. Both readers report each with the same message.
  for (const char* name : {"short", "reversed", "huge"}) {
    const auto f = st.tensor_f32(name);
    ASSERT_FALSE(f.ok()) << name;
    EXPECT_EQ(f.error().message, std::string("tensor offset out of range: ") + name);
    const auto b = st.tensor_bytes(name);
    ASSERT_FALSE(b.ok()) << name;
    EXPECT_EQ(b.error().message, std::string("tensor offset out of range: ") + name);
  }
  // "ok" spans bytes 4..6 of "abcdef", which is "ef".
  const auto ok = st.tensor_bytes("ok");
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok.value().has_value());
  EXPECT_EQ(std::string(ok.value()->begin(), ok.value()->end()), "ef");
}

TEST(SafeTensorsRead, ElementCountIsTheDecodedLengthWithoutAWarning) {
  // Data area: 7 bytes. Each tensor covers all of it unless noted.
  const SafeTensors st = parse_ok(
      "{" + tensor("f32", "F32", "[1]", "[0, 7]") + ", " + tensor("bf16", "BF16", "[3]", "[0, 7]") +
          ", " + tensor("f16", "F16", "[3]", "[0, 7]") + ", " + tensor("i8", "I8", "[7]", "[0, 7]") +
          ", " + tensor("i4", "I4", "[2, 3]", "[0, 3]") + ", " +
          tensor("i4_bad", "I4", "[5]", "[0, 3]") + ", " + tensor("past", "I8", "[8]", "[0, 8]") +
          "}",
      "abcdefg");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> want;
  } cases[] = {{"f32", 1}, {"bf16", 3}, {"f16", 3}, {"i8", 7}, {"i4", 6},
               {"i4_bad", std::nullopt}, {"absent", std::nullopt}};
  // Captures stderr to show that element_count prints no warning, even for the mismatched I4
  // tensor.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // Seven bytes give 1 F32 element (3 bytes dropped), 3 BF16 or F16 elements, and 7 I8 elements.
    // An I4 tensor gives 2 per byte when the volume matches: 3 bytes give 6 for shape [2, 3]. On
    // an I4 mismatch or an absent name the result is an empty optional.
    const auto count = st.element_count(c.name);
    ASSERT_TRUE(count.ok()) << c.name;
    EXPECT_EQ(count.value(), c.want) << c.name;
    if (c.want) {
      const auto decoded = st.tensor_f32(c.name);
      EXPECT_EQ(decoded.value()->size(), *c.want) << c.name;
    }
  }
  // tensor_f32 is not called for i4_bad, so any output here would have come from element_count.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // A range past the 7-byte area is an error here too, not an empty optional.
  const auto past = st.element_count("past");
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message, "tensor offset out of range: past");
}

TEST(SafeTensorsRead, AbsentNameIsSilent) {
  const SafeTensors st = parse_ok("{" + tensor("w", "I4", "[3]", "[0, 1]") + "}", "x");
  testing::internal::CaptureStderr();
  // Both readers treat an unknown name as a success holding no value, and neither prints anything.
  const auto f = st.tensor_f32("v");
  const auto b = st.tensor_bytes("v");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f.value().has_value());
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b.value().has_value());
}

TEST(SafeTensorsDecode, F32CopiesBitsAndDropsPartialElement) {
  // 1.5f, then a NaN with payload 1, then two stray bytes.
  const std::string bytes("\x00\x00\xc0\x3f\x01\x00\xc0\x7f\xaa\xbb", 10);
  // 10 bytes hold two whole F32 values; the last 2 bytes are dropped.
  const auto out = decode("F32", "[2]", bytes);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  // The bits are copied unchanged, so the NaN keeps its payload of 1.
  EXPECT_EQ(bits_of((*out)[0]), 0x3FC00000u);
  EXPECT_EQ(bits_of((*out)[1]), 0x7FC00001u);
}

TEST(SafeTensorsDecode, BF16IsTheHighHalf) {
  // Each little-endian 16-bit value becomes the top half of a float: 0x3F80 gives 0x3F800000,
  // which is 1.0f. The fifth byte is dropped.
  const auto out = decode("BF16", "[2]", std::string("\x80\x3f\x49\xc0\x01", 5));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0], 1.0f);
  // 0xC049 widens to 0xC0490000 with the low half zero.
  EXPECT_EQ(bits_of((*out)[1]), 0xC0490000u);
}

TEST(SafeTensorsDecode, F16WidensExactly) {
  struct Case {
    std::uint16_t half;
    std::uint32_t want_bits;
  } cases[] = {
      {0x3C00, 0x3F800000u},  // 1.0
      {0x0001, 0x33800000u},  // 2^-24, smallest subnormal
      {0x03FF, bits_of(1023.0f * 0x1p-24f)},  // largest subnormal
      {0x8001, 0xB3800000u},  // -2^-24
      {0x0000, 0x00000000u},  // +0
      {0x8000, 0x80000000u},  // -0 keeps its sign
      {0x7BFF, bits_of(65504.0f)},  // largest finite
      {0x0400, bits_of(0x1p-14f)},  // smallest normal
      {0xFC00, 0xFF800000u},  // -inf
      {0x7C00, 0x7F800000u},  // +inf
      {0x7E00, 0x7FC00000u},  // quiet NaN
      {0x7C01, 0x7F802000u},  // signalling NaN payload kept
      {0xC000, 0xC0000000u},  // -2
  };
  // Each half-precision value is stored little-endian, low byte first.
  std::string bytes;
  for (const Case& c : cases) {
    bytes.push_back(static_cast<char>(c.half & 0xFF));
    bytes.push_back(static_cast<char>(c.half >> 8));
  }
  // F16 subnormals become normal floats without rounding. The 10-bit fraction moves up 13 places,
  // so the NaN payload 1 becomes 0x2000.
  const auto out = decode("F16", "[13]", bytes);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), std::size(cases));
  for (std::size_t i = 0; i < out->size(); ++i) {
    // Failures print the half-precision input in hex.
    EXPECT_EQ(bits_of((*out)[i]), cases[i].want_bits) << std::hex << cases[i].half;
  }
  EXPECT_TRUE(std::isnan((*out)[10]));
  EXPECT_TRUE(std::isinf((*out)[8]) && (*out)[8] < 0);
}

TEST(SafeTensorsDecode, I8IsSigned) {
  // Bytes are read as two's complement: 0xff is -1 and 0x80 is -128.
  const auto out = decode("I8", "[4]", std::string("\xff\x80\x7f\x00", 4));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<float>{-1.0f, -128.0f, 127.0f, 0.0f}));
}

TEST(SafeTensorsDecode, I4LowNibbleFirstSigned) {
  const auto out = decode("I4", "[6]", std::string("\x71\x8f\x00", 3));
  // 0x71 gives 1 (low nibble) and then 7; 0x8f gives -1 and then -8; each nibble is sign-extended.
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<float>{1, 7, -1, -8, 0, 0}));
  // Any shape of the right volume decodes the same.
  EXPECT_EQ(decode("I4", "[2, 3]", std::string("\x71\x8f\x00", 3)), out);
  // A zero dimension makes the volume 0 even after huge ones.
  const auto empty = decode("I4", "[4294967296, 4294967296, 0]", "");
  // The zero dimension must make the volume 0 instead of an overflow, so 2 × 0 bytes matches.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(SafeTensorsDecode, I4ShapeMismatchWarnsAndIsAbsent) {
  struct Case {
    const char* shape;
    std::string bytes;
    const char* warning;
  } cases[] = {
      {"[5]", std::string("\x71\x8f\x00", 3),
       "[tarvix] I4 tensor shape mismatch: bytes*2=6 but shape=[5] (vol=5); returning empty\n"},
      {"[64, 32]", "ab",
       "[tarvix] I4 tensor shape mismatch: bytes*2=4 but shape=[64, 32] (vol=2048); "
       "returning empty\n"},
      // Volume 1 is odd, so 2 * L never equals it.
      {"[1]", "", "[tarvix] I4 tensor shape mismatch: bytes*2=0 but shape=[1] (vol=1); "
                  "returning empty\n"},
      // 2^32 * 2^32 would wrap to 0 = 2 * L; the real volume is reported.
      {"[4294967296, 4294967296]", "",
       "[tarvix] I4 tensor shape mismatch: bytes*2=0 but shape=[4294967296, 4294967296] "
       "(vol=18446744073709551616); returning empty\n"},
  };
  // Only I4 checks the volume against twice the byte count. A mismatch prints one warning and
  // yields an empty optional rather than an error.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const auto out = decode("I4", c.shape, c.bytes);
    // In the last case, 2^32 · 2^32 wraps to 0 in 64 bits, which would equal 2 · 0. The check must
    // see the overflow and print the exact volume, 2^64.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_FALSE(out.has_value()) << c.shape;
  }
}

// A header listing very many huge dimensions must not make the warning's
// exact volume cost quadratic time: past 576 digits it is only bounded.
TEST(SafeTensorsDecode, I4HugeVolumeTextIsBounded) {
  std::string shape = "[";
  // One hundred factors of 2^64 - 1 make an exact volume of about 1900 digits.
  for (int i = 0; i < 100; ++i) shape += i ? ", 18446744073709551615" : "18446744073709551615";
  shape += "]";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(decode("I4", shape, "ab").has_value());
  const std::string warning = testing::internal::GetCapturedStderr();
  // Past the 576-digit bound, only a lower bound is printed instead of the exact value.
  EXPECT_NE(warning.find("(vol=over 10^576); returning empty\n"), std::string::npos) << warning;
}

TEST(SafeTensorsDecode, I4EmptyShapeIsAlwaysAMismatch) {
  // An empty shape is rejected by the header scanner ("[]" is one empty
  // piece), so build the entry directly.
  SafeTensors st;
  // A single byte, so twice the byte count is 2.
  st.data = {0x12};
  TensorEntry e;
  e.dtype = DType::I4;
  e.data_offsets[1] = 1;
  // The entry keeps the default empty shape, which the scanner would never produce.
  st.tensors["t"] = e;
  testing::internal::CaptureStderr();
  // The empty product gives volume 1, which is odd, so it can never equal twice a byte count.
  const auto out = st.tensor_f32("t");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tarvix] I4 tensor shape mismatch: bytes*2=2 but shape=[] (vol=1); "
            "returning empty\n");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out.value().has_value());
  // The raw bytes are still available: no shape check on that path.
  const auto raw = st.tensor_bytes("t");
  // tensor_bytes returns the raw span without looking at the shape.
  ASSERT_TRUE(raw.ok() && raw.value().has_value());
  EXPECT_EQ(*raw.value(), std::vector<std::uint8_t>{0x12});
}

}  // namespace
}  // namespace tarvix
