#pragma once

// Requests the proxy makes itself: the host's composed and replayed requests, and the edited
// request of a breakpoint.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tovran-proxy/flow.hpp"
#include "tovran-proxy/shared.hpp"
#include "tovran-proxy/target.hpp"

namespace tovran::proxy::server {

class Proxy;

// A method as typed: trimmed and upper-cased; absent when it is not an HTTP token.
std::optional<std::string> parse_method(std::string_view typed);

// An absolute URL as typed, trimmed; the error says why it is not one.
std::expected<Target, std::string> parse_url(std::string_view typed);

struct ComposedRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
};

// Records the request as a new flow of the composer and runs it through the rules and upstream
// on the proxy's own runtime; returns its id (0 while recording is off) at once.
std::expected<std::uint32_t, std::string> send(Proxy& proxy, const ComposedRequest& request);

// Sends a recorded request again as a new flow.
std::expected<std::uint32_t, std::string> replay(Proxy& proxy, std::uint32_t id);

}  // namespace tovran::proxy::server
