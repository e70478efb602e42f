// Warning lines go out whole, so lines from nested calls never interleave.
#include "infer/warn.h"

#include <cstdio>
#include <string>

namespace tarvix {

void warn_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarvix
