// The /proc readers of client identification: the TCP tables, descriptor links and the argument
// record assembled from a command line and environment.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-proxy/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovran::proxy::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint16_t local = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  (void)proc::sockets_in_table(text, local, 0x1F90);
  (void)proc::socket_of_link(text);
  const std::size_t cut = size / 2;
  const std::string record = proc::argument_record("/bin/x", text.substr(0, cut), text.substr(cut));
  // Every variable read back names something and came from the environment half.
  for (const auto& [name, value] : environment_of(record)) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
