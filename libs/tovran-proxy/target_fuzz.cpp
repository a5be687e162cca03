// CONNECT authorities and absolute request URIs from clients.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovran-proxy/target.hpp"

using namespace tovran::proxy::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto authority = parse_authority(text)) {
    if (authority->host.empty()) std::abort();
  }
  if (auto target = Target::of_uri(text)) {
    if (target->path.empty() || target->path.front() != '/' || target->host.empty()) std::abort();
    // Written back out, a target reads as itself.
    auto again = Target::of_uri(target->url());
    if (!again || again->host != target->host || again->port != target->port || again->path != target->path ||
        again->scheme != target->scheme) {
      std::abort();
    }
  }
  return 0;
}
