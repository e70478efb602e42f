// The one place that writes the system's warning lines to standard error.
#pragma once

#include <string_view>

namespace tarvix {

// Writes line and a line break to standard error as one write.
void warn_line(std::string_view line);

}  // namespace tarvix
