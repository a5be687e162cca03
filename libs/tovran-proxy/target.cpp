#include "tovran-proxy/target.hpp"

#include <algorithm>
#include <charconv>

#include "tovran-proxy/ascii.hpp"

namespace tovran::proxy::server {
namespace {

bool bad_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

}  // namespace

bool is_own_host(std::string_view host) { return equals_ignoring_ascii_case(host, own_host); }

std::optional<Authority> parse_authority(std::string_view text) {
  if (text.empty() || std::any_of(text.begin(), text.end(), bad_byte)) return std::nullopt;
  if (text.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  std::string_view host = text, port;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    if (text.find(':') != colon) return std::nullopt;  // a bare IPv6 address needs brackets
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  Authority out;
  out.host = std::string(strip_brackets(host));
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::optional<Target> Target::of_uri(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = uri.substr(0, colon);
  Target t;
  if (equals_ignoring_ascii_case(scheme, "http") || scheme == "ws") {
    t.scheme = "http";
  } else if (equals_ignoring_ascii_case(scheme, "https") || scheme == "wss") {
    t.scheme = "https";
  } else {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  auto authority = parse_authority(rest.substr(0, end));
  if (!authority) return std::nullopt;
  std::string_view path = rest.substr(end);
  path = path.substr(0, std::min(path.find('#'), path.size()));
  if (std::any_of(path.begin(), path.end(), bad_byte)) return std::nullopt;
  t.host = std::move(authority->host);
  t.port = authority->port.value_or(t.scheme == "https" ? 443 : 80);
  if (path.empty()) {
    t.path = "/";
  } else if (path.front() == '?') {
    t.path = "/" + std::string(path);
  } else {
    t.path = std::string(path);
  }
  return t;
}

bool Target::is_local(std::uint16_t proxy_port) const {
  if (is_own_host(host)) return true;
  if (port != proxy_port) return false;
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string Target::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (!default_port) out += ":" + std::to_string(port);
  return out;
}

}  // namespace tovran::proxy::server
