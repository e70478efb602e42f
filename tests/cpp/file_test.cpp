// Whole-file reading: exact bytes across the chunk and reserve boundaries,
// files whose reported size is 0, and the OS error texts callers show.
#include "infer/file.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tarvix {
namespace {

std::string temp_path(const char* name) {
  return std::string(::testing::TempDir()) + "tarvix_file_test_" + name;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131u) ^ (i >> 9));
  return bytes;
}

void write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // fwrite's buffer must not be null, even for zero bytes (an empty vector's data() may be).
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

class ReadSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ReadSizes, ReadsExactlyTheFile) {
  // One file per size and process: the sizes run as separate tests, in parallel.
  const std::string name = "sizes_" + std::to_string(GetParam()) + "_" + std::to_string(::getpid());
  const std::string path = temp_path(name.c_str());
  const std::vector<std::uint8_t> bytes = pattern(GetParam());
  write(path, bytes);
  Result<std::vector<std::uint8_t>> got = read_file_bytes(path);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got.value(), bytes);
  ::unlink(path.c_str());
}

// Around the 64 KiB read chunk and its doublings.
INSTANTIATE_TEST_SUITE_P(File, ReadSizes,
                         ::testing::Values(0, 1, 65535, 65536, 65537, 131072, 300001));

TEST(File, SizeReportedAsZeroStillReadsToTheEnd) {
  Result<std::vector<std::uint8_t>> got = read_file_bytes("/proc/self/status");
  ASSERT_TRUE(got.ok()) << got.error().message;
  const std::string text(got.value().begin(), got.value().end());
  EXPECT_NE(text.find("Name:"), std::string::npos);
}

TEST(File, ErrorTexts) {
  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {temp_path("absent"), "No such file or directory (os error 2)"},
      {::testing::TempDir(), "Is a directory (os error 21)"},
      {std::string("a\0b", 3), "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::uint8_t>> got = read_file_bytes(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().kind, ErrorKind::Io);
  }
}

TEST(File, TextMustBeUtf8) {
  const std::string path = temp_path("text");
  write(path, {'o', 'k', 0xE2, 0x96, 0x81});
  Result<std::string> good = read_file_text(path);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), "ok\xE2\x96\x81");
  write(path, {'o', 'k', 0xE2, 0x96});  // truncated sequence
  Result<std::string> bad = read_file_text(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tarvix
