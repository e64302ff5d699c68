// The process-wide logger: standard error, each line whole, prefixed with the
// local date and time to the microsecond ("2026/12/16 01:10:09.123456 ").
#pragma once

#include <string_view>

namespace kivane {

void logLine(std::string_view message);

}  // namespace kivane
