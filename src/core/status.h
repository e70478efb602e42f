// Error values for every boundary that reads outside input (weights file,
// configuration, vocabulary). Failures carry a kind and a fixed message text;
// nothing here throws, and no exception crosses out of core/.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tarvix {

enum class ErrorKind : unsigned char {
  InvalidData,  // malformed container, bad configuration, inconsistent tensor
  Io,           // the operating system refused to open or read a file
};

struct Error {
  ErrorKind kind = ErrorKind::InvalidData;
  std::string message;  // the fixed text callers match, e.g. "truncated header"
  int os_code = 0;      // for Io: the errno the system reported (0 when none)
};

inline Error invalid_data(std::string message) {
  return Error{ErrorKind::InvalidData, std::move(message)};
}

// Either a value or an Error. Check ok() before touching value().
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  T&& take() { assert(ok()); return std::move(std::get<0>(v_)); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error, for operations with no value to return.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  static Status success() { return Status(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { assert(!ok_); return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace tarvix
