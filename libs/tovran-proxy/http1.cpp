#include "tovran-proxy/http1.hpp"

#include <ctime>

#include "tovran-proxy/message.hpp"

namespace tovran::proxy::server {

std::string version_text(unsigned version) {
  switch (version) {
    case 9: return "HTTP/0.9";
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    case 30: return "HTTP/3.0";
    default: return "HTTP/1.1";
  }
}

namespace http1 {

void append_headers(std::string& head, const HeaderMap& headers) {
  for (const auto& e : headers.entries()) {
    for (const auto& v : e.values) {
      head += e.name;
      head += ": ";
      head += v;
      head += "\r\n";
    }
  }
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[64];
  const std::size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(out, n);
}

}  // namespace http1
}  // namespace tovran::proxy::server
