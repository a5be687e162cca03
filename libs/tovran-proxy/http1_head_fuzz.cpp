// Request heads as clients send them to the proxy's listeners.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "tovran-proxy/headers.hpp"
#include "tovran-proxy/http1.hpp"

using namespace tovran::proxy::server;

// Heads past a handful of names are looked up through an index: small inputs reach it too.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovran::proxy::server::HeaderMap::index_past(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http1::Parser<true> parser;
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const HeaderMap& map = parser.headers();
  for (const auto& entry : map.entries()) {
    // Names are stored parsed and lower-cased, and each appears once with all its values.
    if (HeaderMap::parse_name(entry.name) != entry.name || entry.values.empty()) std::abort();
    // A look-up by name finds that very entry.
    if (map.values(entry.name) != &entry.values) std::abort();
  }
  HeaderMap stripped = map;
  strip_hop_by_hop(stripped, is_upgrade(map));
  for (const auto& entry : stripped.entries()) {
    if (is_hop_by_hop(entry.name) && entry.name != "te" && entry.name != "connection") std::abort();
    if (stripped.values(entry.name) != &entry.values) std::abort();
  }
  (void)holdable(map);
  return 0;
}
