// Whole-file reading with POSIX calls, so that every failure keeps its errno
// and becomes the "{description} (os error {n})" text of an Io error.
#include "infer/file.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infer/unicode.h"

namespace tarvix {
namespace {

// strerror_r comes in two flavours: XSI returns int and fills buf, GNU
// returns the text (which may or may not be buf). Overloads pick the one the
// C library declares.
[[maybe_unused]] const char* strerror_text(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }

Error io_error(int code) { return Error{ErrorKind::Io, os_error_text(code), code}; }

// Closes the descriptor on every path out of read_file_bytes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The size the file system reports only sizes the first allocation; reading
// always continues to the end. Capped so that a bogus size cannot demand a
// huge up-front allocation.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 32;
constexpr std::size_t kChunk = 1 << 16;

}  // namespace

std::string os_error_text(int code) {
  char buf[256] = {0};
  const char* text = strerror_text(strerror_r(code, buf, sizeof buf), buf);
  std::string out = text != nullptr && text[0] != '\0' ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

Result<std::vector<std::uint8_t>> read_file_bytes(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Error{ErrorKind::Io, "file name contained an unexpected NUL byte"};
  }
  const std::string c_path(path);
  int raw;
  do {
    raw = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return io_error(errno);
  Fd fd(raw);

  std::vector<std::uint8_t> out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= kMaxReserve && size < std::numeric_limits<std::size_t>::max()) {
      out.reserve(static_cast<std::size_t>(size) + 1);
    }
  }
  std::size_t used = 0;
  for (;;) {
    // Fill the reserved room first (the final one-byte read sees the end);
    // past it, grow geometrically.
    if (used == out.size()) {
      out.resize(out.capacity() > used ? out.capacity() : used + (used > kChunk ? used : kChunk));
    }
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

Result<std::string> read_file_text(std::string_view path) {
  Result<std::vector<std::uint8_t>> bytes = read_file_bytes(path);
  if (!bytes.ok()) return bytes.error();
  const std::vector<std::uint8_t>& b = bytes.value();
  std::string text(b.begin(), b.end());
  if (!is_valid_utf8(text)) {
    return Error{ErrorKind::InvalidData, "stream did not contain valid UTF-8"};
  }
  return text;
}

}  // namespace tarvix
