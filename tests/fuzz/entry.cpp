// libFuzzer's entry point for one target: CORVANE_FUZZ_BODY names its body (see fuzz.hpp).
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return corvane::fuzz::CORVANE_FUZZ_BODY(data, size);
}
