// libFuzzer target request_stream: see checks.h for what it checks.
#include <cstddef>
#include <cstdint>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kivane::fuzz::runFuzzCheck(kivane::fuzz::checkRequestStream, data, size);
}
