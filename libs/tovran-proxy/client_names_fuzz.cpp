// environment_of, udid_in_path and display_name on any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-proxy/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovran::proxy::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : environment_of(text)) {
    if (name.find('=') != std::string::npos) std::abort();
  }
  if (auto udid = udid_in_path(text)) {
    if (udid->size() != 36 || text.find(*udid) == std::string_view::npos) std::abort();
  }
  const std::string name = display_name(text);
  if (name.find('/') != std::string::npos || name.ends_with(".app")) std::abort();
  return 0;
}
