#pragma once

// The server side of a WebSocket upgrade: the proxy's own connection to the server, the upgrade
// request sent over it, and, after a 101, the two byte streams relayed and recorded.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tovran-proxy/message.hpp"
#include "tovran-proxy/shared.hpp"
#include "tovran-proxy/target.hpp"

namespace tovran::proxy::server {

// The answer for the client. After a 101 it carries the hand-over that starts the relay once the
// answer is written; the client connection then belongs to the relay.
boost::asio::awaitable<Response> websocket(Request request, Target target, body::Boxed body,
                                           std::shared_ptr<Shared> shared, std::uint32_t id);

}  // namespace tovran::proxy::server
