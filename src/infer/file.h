// Whole-file reading for the loaders: a path to bytes, or to UTF-8 text. A
// failure carries the operating system's text in the form
// "{description} (os error {errno})", as callers show it to users unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tarvix {

// Reads the file at path to its end. A path holding a NUL byte is refused
// before anything is opened ("file name contained an unexpected NUL byte").
Result<std::vector<std::uint8_t>> read_file_bytes(std::string_view path);

// As read_file_bytes, then requires valid UTF-8
// ("stream did not contain valid UTF-8").
Result<std::string> read_file_text(std::string_view path);

// "{strerror(code)} (os error {code})".
std::string os_error_text(int code);

}  // namespace tarvix
