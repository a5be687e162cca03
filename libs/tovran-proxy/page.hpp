#pragma once

// Plain-text answers, error texts, whole-body reads and the proxy's own page.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tovran-proxy/message.hpp"
#include "tovran-proxy/shared.hpp"

namespace tovran::proxy::server {

// The flow's error when its client went before the answer came.
using body::client_left;

// The most `read_whole` takes before it gives up.
inline constexpr std::size_t held_body_limit = 16u << 20;

Response status(std::uint16_t code, std::string text);

// The error's text and the texts of its nested causes, joined with ": ", repeats dropped.
std::string describe(const std::exception& error);
// `describe` of whatever is being handled in a catch block, also when it is no std::exception.
std::string describe_current();
// Whether the error is the cancellation of a wait (the client went away, the proxy stopped).
bool is_cancellation(const std::exception& error);

// The body's bytes; fails with "The body was too large to hold" past `held_body_limit`.
boost::asio::awaitable<std::string> read_whole(body::Body& body);
// The body's bytes without a limit.
boost::asio::awaitable<std::string> collect(body::Body& body);

// The setup page, or the root certificate for "/cert" and paths ending in ".pem" or ".crt".
Response local_page(std::string_view path, const Shared& shared);

}  // namespace tovran::proxy::server
