// The host's composed, resume and import records read from any JSON value.
#include <cstdint>
#include <string_view>

#include "tovran-proxy/host_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  (void)tovran::proxy::read_composed(value);
  (void)tovran::proxy::read_resume(value);
  (void)tovran::proxy::read_imported(value);
  return 0;
}
