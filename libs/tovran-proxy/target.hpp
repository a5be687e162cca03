#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovran::proxy::server {

// The name under which the proxy serves its own page; a reserved top-level domain, so it never
// names a real server. Compared ignoring ASCII case, whatever the port.
inline constexpr std::string_view own_host = "proxy.tovran.test";
bool is_own_host(std::string_view host);

// Host and port of an authority ("host", "host:port", "[v6]:port"), brackets removed; absent
// for anything else (empty host, a port that is not a number up to 65535, spaces, user info).
struct Authority {
  std::string host;
  std::optional<std::uint16_t> port;
};
std::optional<Authority> parse_authority(std::string_view text);

// Where one request goes.
struct Target {
  std::string host;    // brackets removed
  std::string path;    // path and query as written, "/" when empty
  std::string_view scheme;  // "http" or "https"
  std::uint16_t port = 0;

  // "http"/"https" in any case, "ws"/"wss" exactly, with an authority; absent otherwise.
  static std::optional<Target> of_uri(std::string_view uri);
  // Addressed to the proxy itself: its own host at any port, or a loopback name at its port.
  bool is_local(std::uint16_t proxy_port) const;
  // Host (bracketed when it holds ":") and the port unless it is the scheme's default.
  std::string authority() const;
  std::string url() const { return std::string(scheme) + "://" + authority() + path; }
};

}  // namespace tovran::proxy::server
