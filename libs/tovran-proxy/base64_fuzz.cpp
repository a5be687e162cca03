// The strict decoder accepts exactly what the encoder writes: whatever it decodes encodes back to
// the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-proxy/base64.hpp"
#include "tovran-proxy/body_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = tovran::proxy::base64_decode(text)) {
    if (tovran::proxy::base64_encode(*bytes) != text) std::abort();
  }
  if (tovran::proxy::base64_decode(tovran::proxy::base64_encode(text)) != text) std::abort();
  return 0;
}
