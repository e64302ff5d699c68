// libFuzzer target validators: see checks.h for what it checks.
#include <cstddef>
#include <cstdint>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kivane::fuzz::runFuzzCheck(kivane::fuzz::checkValidators, data, size);
}
