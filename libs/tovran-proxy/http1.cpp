#include "tovran-proxy/http1.hpp"

#include <ctime>

#include <boost/beast/http/status.hpp>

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

std::string_view reason_phrase(unsigned status) {
  // Beast names a status it does not know with a placeholder that must never reach the wire.
  if (boost::beast::http::int_to_status(status) == boost::beast::http::status::unknown) return {};
  return boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
}

namespace http1 {
namespace {

class FaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http1"; }
  std::string message(int fault) const override {
    switch (static_cast<Fault>(fault)) {
      case Fault::unframed_request: return "a transfer coding that does not end in chunked";
      case Fault::conflicting_framing: return "both a transfer coding and a length";
      case Fault::chunk_line_too_long: return "a chunk line past " + std::to_string(chunk_line_limit) + " bytes";
      case Fault::trailers_too_large: return "trailers past " + std::to_string(head_limit) + " bytes";
    }
    return "framing fault";
  }
};

}  // namespace

boost::system::error_code make_error_code(Fault fault) {
  static const FaultCategory category;
  return {static_cast<int>(fault), category};
}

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

std::string last_chunk(const HeaderList& trailers) {
  std::string out = "0\r\n";
  for (const auto& [name, value] : trailers) {
    if (!HeaderMap::parse_name(name) || !HeaderMap::valid_value(value)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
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
