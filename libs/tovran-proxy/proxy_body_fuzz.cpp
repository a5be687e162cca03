// Captured bodies decoded with each content encoding: the output never passes its cap, and the
// body cut short anywhere gives no text or a prefix of what the whole body gives.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tovran-proxy/body_decode.hpp"

using namespace tovran::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static constexpr std::string_view encodings[] = {"gzip", "deflate", "br", " X-GZIP ", "identity", "gzip, br", ""};
  const std::string_view encoding = encodings[data[0] % std::size(encodings)];
  const std::size_t cut_at = (std::size_t{data[1]} << 8) | data[2];
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);

  const auto whole = decode(encoding, body);
  if (whole && whole->size() > decoded_limit) std::abort();
  const auto cut = decode(encoding, body.substr(0, cut_at % (body.size() + 1)));
  if (cut && cut->size() > decoded_limit) std::abort();
  if (whole && cut && !whole->starts_with(*cut)) std::abort();
  return 0;
}
